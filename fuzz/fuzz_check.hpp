// What the fuzz targets check results with: the connection's log in memory, their threads, and a
// model of the request line's log copy.
#pragma once

#include <cstddef>
#include <string>

// Reports a broken expectation on stderr and aborts, which libFuzzer records as a crash.
[[noreturn]] void fail(const char* what);

// libFuzzer's timeout alarm must not break off the calls under test with EINTR, which the proxy
// itself never meets: its handler is made to restart them. poll is never restarted, so code under
// test that waits for input must either find it all queued before it reads or run on a thread of
// start_thread. libFuzzer sets its handler after LLVMFuzzerInitialize, so call this from the
// first input; returns true.
bool restart_after_alarm();

// Starts a detached thread that blocks the alarm, so that it always reaches the fuzzing thread,
// the only one where libFuzzer heeds it; false when no thread could be made.
bool start_thread(void* (*routine)(void*));

// A log file in memory, made once and emptied for every input; returns its descriptor.
int empty_memory_log();

// The whole log file as stored.
std::string read_log(int log_fd);

// Where the authority that begins at start ends: a slash, a query, a fragment, white space or the
// end of the text.
size_t authority_end(const std::string& line, size_t start);

// Where the request target's authority begins: behind the method, the scheme's colon (any
// scheme) and any slashes, or behind the slashes that begin a target of the path form; npos
// when the target has neither form.
size_t target_authority(const std::string& line);

std::string lower_case(std::string text);

// The text of a line as its log copy shows it: the user information of every URL in it
// ("scheme://", the scheme a letter and letters, digits, '+', '-' or '.'; "http:" and any
// slashes), and of the authority that begins at target (npos for none), the part up to the
// authority's last '@', as "[redacted]". An authority longer than the log's hold of 1 KiB, or
// one that the text ends inside when it goes on past it (goes_on), is redacted whole.
std::string logged_text(const std::string& text, size_t target, bool goes_on);

// The request line's first read (the text before its first NUL) as its log shows it: the
// request target's authority and every URL's redacted.
std::string logged_request_line(const std::string& line, bool goes_on);
