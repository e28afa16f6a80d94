// What the fuzz targets check results with: the connection's log in memory, and their threads.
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
constexpr char URL_SCHEME[] = "http:";
constexpr char REDACTED[] = "[redacted]";

// A search's result, or the end of the text where the search found nothing.
size_t or_end(size_t found, const std::string& text) {
    return std::min(found, text.size());
}

// An authority to redact the user information of: where it begins, and where the text that
// names it ("http:" or the target) begins.
struct Authority {
    size_t named_at;
    size_t start;
};

// The target's authority and the one behind every "http:" (in any case) and its slashes, in the
// order of the line.
std::vector<Authority> authorities(const std::string& line) {
    std::vector<Authority> found;
    size_t target = target_authority(line);
    if (target != std::string::npos)
        found.push_back({target, target});
    std::string lower = lower_case(line);
    const size_t scheme = sizeof URL_SCHEME - 1;
    for (size_t at = lower.find(URL_SCHEME); at != std::string::npos;
         at = lower.find(URL_SCHEME, at + 1))
        found.push_back({at, or_end(line.find_first_not_of('/', at + scheme), line)});
    std::sort(found.begin(), found.end(), [](const Authority& a, const Authority& b) {
        return a.start != b.start ? a.start < b.start : a.named_at < b.named_at;
    });
    return found;
}

} // namespace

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

// Each authority counts once, and one named inside a redacted part not at all.
std::string logged_request_line(const std::string& line, bool goes_on) {
    std::string logged;
    size_t written = 0;
    size_t from = 0;
    size_t last = std::string::npos;
    for (const Authority& authority : authorities(line)) {
        if (authority.named_at < from || authority.start == last)
            continue;
        last = authority.start;
        size_t end = authority_end(line, authority.start);
        size_t at = line.substr(authority.start, end - authority.start).rfind('@');
        size_t information_end = at == std::string::npos ? at : authority.start + at;
        if (goes_on && end == line.size())
            information_end = end > authority.start ? end : std::string::npos;
        from = authority.start;
        if (information_end == std::string::npos)
            continue;
        logged += line.substr(written, authority.start - written) + REDACTED;
        written = from = information_end;
    }
    return logged + line.substr(written);
}
