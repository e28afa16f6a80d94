// Every tunable limit of the proxy in one place, with the checks that tie the ones that depend on
// each other: a change that breaks such a tie fails the build here, not a client's request later.
// Constants that the protocol or the code beside them fixes (the shortest request line, the
// default port, the digits of a number) stay with that code.
#pragma once

#include <climits>
#include <cstddef>
#include <sys/time.h>

// The most worker slots the server has, and the number in use when the command line names none.
constexpr int MAX_THREADS = 10;
constexpr int DEFAULT_THREADS = 4;

// The line buffer of the request line and of each header line: at most LINE_SIZE - 1 bytes of a
// line and the NUL behind them. A longer line arrives in several pieces.
constexpr int LINE_SIZE = 80;

// The longest wait for one byte of a request or header line.
constexpr timeval INPUT_TIMEOUT = {120, 0};

// How long a stop waits for the connections in progress before it resets what is left. Every
// wait inside a connection (the idle limit, the close) is cut short by it.
constexpr int STOP_GRACE_SECONDS = 25;

// The start of a header line held back before its kind is known: blanks, a name, blanks, the
// colon; and, for the log, the start of a URL's authority until it ends. A line still undecided
// at this length continues the field before it in a reply, and cuts a request's header block.
constexpr int LINE_HEAD_LIMIT = 1024;

// The loop guard reads the next hop's target, for a target on this machine at another port, in
// at most NEXT_HOP_LINE_SIZE - 1 bytes of the request line: those read and, behind them, those
// that have already arrived. Enough for a long first path segment; a longer one counts as a loop.
constexpr int NEXT_HOP_LINE_SIZE = 1024;

// Binding the listening port is tried this many times, this many seconds apart.
constexpr int BIND_ATTEMPTS = 30;
constexpr unsigned BIND_RETRY_SECONDS = 2;

// A worker thread that could not be started is tried again after this many seconds.
constexpr unsigned THREAD_RETRY_SECONDS = 2;

// A shortage of descriptors or memory at accept is waited out in pauses of 1 ms at first and
// twice as long each time it lasts, up to 2 s.
constexpr long FIRST_PAUSE_NS = 1000L * 1000;
constexpr long LONGEST_PAUSE_NS = 2000L * 1000 * 1000;

// The relay ends when no byte has moved either way for this long, and gives up on a client that
// takes nothing of the reply for this long; the same length as the reader's idle limit, but
// limits of the relay's own.
constexpr long RELAY_IDLE_LIMIT_MS = 120L * 1000;
constexpr long CLIENT_STALL_LIMIT_MS = 120L * 1000;

// A client that still sends when its connection closes is read and let go for at most this long
// per read and in all, after the proxy has ended its own sending side.
constexpr long LINGER_READ_LIMIT_MS = 5L * 1000;
constexpr long LINGER_TOTAL_LIMIT_MS = 30L * 1000;
constexpr size_t LINGER_CHUNK = 4096;

// Before a client's connection is reset, the reply bytes in the system's send queue are given
// this long to reach the client, looked at every step.
constexpr long RESET_FLUSH_LIMIT_MS = 5L * 1000;
constexpr int RESET_FLUSH_STEP_MS = 2;

// Room for a browser's burst of connections while every slot is busy; with less, the system
// drops the extra attempts and the clients retry only after a second or more.
constexpr int LISTEN_BACKLOG = 128;

// The most read and passed on at a time in each direction of the relay; both chunks live on the
// worker's stack.
constexpr size_t RELAY_CHUNK = size_t{16} * 1024;
constexpr size_t RELAY_DIRECTIONS = 2;

// The most moved through the relay's pipe at a time, and the pipe's size asked for: fewer and
// larger moves cost less; a system that grants less pipe simply moves less at a time.
constexpr size_t SPLICE_CHUNK = size_t{1024} * 1024;

// The most unread input taken off a socket before it is closed, read in chunks of this size.
constexpr size_t DRAIN_LIMIT = size_t{64} * 1024;
constexpr size_t DRAIN_CHUNK = 256;

// Bytes of a log write translated at a time, so that a relayed chunk reaches the log in a few
// large writes; the translation at most doubles them, on the stack.
constexpr size_t LOG_SLICE = size_t{4} * 1024;

// Room for the longest text composed on the stack: an error page whose detail is a whole line
// with every byte written as a character reference (output/error_page.cpp checks that it fits).
constexpr size_t TEXT_CAPACITY = 1024;

// Room on an error page for its message, one of the callers' fixed texts of a few words
// (the table of refusals in connection/outcome.hpp checks each of them).
constexpr size_t MESSAGE_ROOM = 64;

// The stack of each worker thread: address space set aside, of which only the pages a worker
// touches take memory.
constexpr size_t WORKER_STACK_SIZE = size_t{192} * 1024;

static_assert(0 < FIRST_PAUSE_NS && FIRST_PAUSE_NS <= LONGEST_PAUSE_NS,
              "the accept pauses must grow from the first to the longest");

// The header loop holds a line's start in reads of the line buffer.
static_assert(LINE_SIZE <= LINE_HEAD_LIMIT, "a line's held start must take a whole read");

static_assert(1 <= DEFAULT_THREADS && DEFAULT_THREADS <= MAX_THREADS,
              "the default worker count must be one the command line could give");

// The line reader waits with poll, which takes the limit in milliseconds as an int.
constexpr long INPUT_TIMEOUT_MS = INPUT_TIMEOUT.tv_sec * 1000L + INPUT_TIMEOUT.tv_usec / 1000L;
static_assert(INPUT_TIMEOUT.tv_usec >= 0 && INPUT_TIMEOUT.tv_usec < 1000L * 1000L &&
                  0 <= INPUT_TIMEOUT_MS && INPUT_TIMEOUT_MS <= INT_MAX,
              "the idle limit must be a time that poll can wait");

// The relay and the close wait with poll too, and a close reads within its total.
static_assert(RELAY_IDLE_LIMIT_MS <= INT_MAX && CLIENT_STALL_LIMIT_MS <= INT_MAX &&
                  LINGER_READ_LIMIT_MS <= LINGER_TOTAL_LIMIT_MS,
              "the relay's and the close's limits must be times that poll can wait");

// A request line in origin form (the method, a "/" put in front of the path, the rest of the
// line) is composed whole before it is sent.
static_assert(LINE_SIZE + 1 <= static_cast<int>(TEXT_CAPACITY),
              "a request line in origin form must fit the text builder");

// The loop guard rebuilds the next hop's line in a text builder: the origin form of the bytes
// read, never longer than they are, then the bytes that arrived behind them, and a NUL.
static_assert(LINE_SIZE < NEXT_HOP_LINE_SIZE &&
                  NEXT_HOP_LINE_SIZE <= static_cast<int>(TEXT_CAPACITY),
              "the next hop's line must reach past the line buffer and fit the text builder");

// The worker stack's deepest paths, measured by the pages of the stack that a worker has touched:
// about 48 KiB for the relay in logging mode, whose chunks (one each way) and translated slice of
// the log lie on the stack above the line buffer, with some 7 KiB of frames and C library calls
// around them; about 17 KiB for a name lookup that asks DNS, above the text builder in which the
// loop guard rebuilds the line for its next hop. An error page's text builder lies above the line
// buffer alone. No two of these are on the stack at once. Four times the deepest leaves room for
// sanitizer builds and other C libraries.
constexpr size_t FRAMES_AROUND_BUFFERS = size_t{7} * 1024;
constexpr size_t RELAY_PATH =
    RELAY_DIRECTIONS * RELAY_CHUNK + 2 * LOG_SLICE + LINE_SIZE + FRAMES_AROUND_BUFFERS;
constexpr size_t ERROR_PAGE_PATH = TEXT_CAPACITY + LINE_SIZE + FRAMES_AROUND_BUFFERS;
constexpr size_t LOOKUP_PATH = size_t{17} * 1024 + TEXT_CAPACITY + LINE_SIZE;
constexpr size_t STACK_HEADROOM = 4;
static_assert(STACK_HEADROOM * RELAY_PATH <= WORKER_STACK_SIZE &&
                  STACK_HEADROOM * ERROR_PAGE_PATH <= WORKER_STACK_SIZE &&
                  STACK_HEADROOM * LOOKUP_PATH <= WORKER_STACK_SIZE,
              "the worker stack must hold its deepest path with room to spare");

// How long the relay waits: for any byte to move either way, and for a client to take some of
// the reply that waits for it.
struct RelayLimits {
    long idle_ms = RELAY_IDLE_LIMIT_MS;
    long client_stall_ms = CLIENT_STALL_LIMIT_MS;
};

// How long a client's close waits: for each read and in all while the client still sends, and
// for the send queue to empty before a reset.
struct CloseLimits {
    long linger_read_ms = LINGER_READ_LIMIT_MS;
    long linger_total_ms = LINGER_TOTAL_LIMIT_MS;
    long reset_flush_ms = RESET_FLUSH_LIMIT_MS;
};

// Every wait of a connection, which its steps read from its context alone. The defaults are the
// proxy's own; the run's settings carry them to each connection, and unit tables pass short ones.
struct ConnectionLimits {
    long line_idle_ms = INPUT_TIMEOUT_MS; // the line reader's wait for the client's next byte
    RelayLimits relay;
    CloseLimits close;
};
