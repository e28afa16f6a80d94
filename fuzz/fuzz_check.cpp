// What the fuzz targets check results with: the connection's log in memory, their threads, and a
// model of the log's copy of a line.
#include "fuzz/fuzz_check.hpp"

#include "support/socket_pair.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

void fail(const char* what) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

bool restart_after_alarm() {
    struct sigaction action {};
    if (sigaction(SIGALRM, nullptr, &action) != 0)
        fail("no alarm handler to look at");
    action.sa_flags |= SA_RESTART;
    sigaction(SIGALRM, &action, nullptr);
    return true;
}

bool start_thread(void* (*routine)(void*)) {
    sigset_t alarm;
    sigset_t before;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, &before);
    pthread_t thread;
    bool started = pthread_create(&thread, nullptr, routine, nullptr) == 0;
    if (started)
        pthread_detach(thread);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

int empty_memory_log() {
    static const int log_fd = memfd_create("quillan-fuzz-log", 0);
    if (log_fd < 0 || ftruncate(log_fd, 0) != 0 || lseek(log_fd, 0, SEEK_SET) != 0)
        fail("no log file in memory");
    return log_fd;
}

// Reading leaves the offset at the end, where the proxy's next write would go anyway.
std::string read_log(int log_fd) {
    if (lseek(log_fd, 0, SEEK_SET) != 0)
        fail("the log file cannot be read back");
    return read_to_end(log_fd);
}

namespace {

constexpr char WHITE_SPACE[] = " \t\r\n\v\f";
constexpr char SCHEME_CHARACTERS[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.";
constexpr char REDACTED[] = "[redacted]";
// The longest authority whose '@' the log's copy still finds; a longer one is left out whole.
constexpr size_t AUTHORITY_HOLD = 1024;

// A search's result, or the end of the text where the search found nothing.
size_t or_end(size_t found, const std::string& text) {
    return std::min(found, text.size());
}

bool is_scheme_character(char c) {
    return isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
}

// Where the authority of the next URL at or behind from begins: behind "scheme://", the scheme
// being the scheme characters before the colon (from `from` on) with a letter among them, or
// behind "http:" and all its slashes. npos for none.
size_t next_url(const std::string& text, size_t from) {
    for (size_t colon = text.find(':', from); colon != std::string::npos;
         colon = text.find(':', colon + 1)) {
        size_t run = colon;
        while (run > from && is_scheme_character(text[run - 1]))
            --run;
        std::string scheme = lower_case(text.substr(run, colon - run));
        if (std::none_of(scheme.begin(), scheme.end(), ::isalpha))
            continue;
        if (scheme.size() >= 4 && scheme.compare(scheme.size() - 4, 4, "http") == 0)
            return or_end(text.find_first_not_of('/', colon + 1), text);
        if (text.compare(colon + 1, 2, "//") == 0)
            return colon + 3;
    }
    return std::string::npos;
}

} // namespace

std::string logged_text(const std::string& text, size_t target, bool goes_on) {
    std::string logged;
    size_t written = 0;
    for (size_t from = 0;;) {
        size_t start = next_url(text, from);
        if (target != std::string::npos && target >= from && target <= start) {
            start = target;
            target = std::string::npos;
        }
        if (start == std::string::npos)
            break;
        size_t end = authority_end(text, start);
        size_t at = text.substr(start, end - start).rfind('@');
        bool whole = (goes_on && end == text.size() && end > start) || end - start > AUTHORITY_HOLD;
        if (whole || at != std::string::npos) {
            logged += text.substr(written, start - written) + REDACTED;
            written = whole ? end : start + at;
        }
        from = whole ? end : written > start ? written : start;
        if (whole && end == text.size())
            break;
    }
    return logged + text.substr(written);
}

size_t authority_end(const std::string& line, size_t start) {
    return or_end(line.find_first_of(std::string("/?#") + WHITE_SPACE, start), line);
}

size_t target_authority(const std::string& line) {
    size_t method_end = or_end(line.find_first_of(WHITE_SPACE), line);
    size_t target = or_end(line.find_first_not_of(WHITE_SPACE, method_end), line);
    size_t colon = or_end(line.find_first_not_of(SCHEME_CHARACTERS, target), line);
    bool path_form = target < line.size() && line[target] == '/';
    if (!path_form && (colon == target || colon == line.size() || line[colon] != ':'))
        return std::string::npos;
    return or_end(line.find_first_not_of('/', path_form ? target : colon + 1), line);
}

std::string lower_case(std::string text) {
    for (char& c : text)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string logged_request_line(const std::string& line, bool goes_on) {
    return logged_text(line, target_authority(line), goes_on);
}
