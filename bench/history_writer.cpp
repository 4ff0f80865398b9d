// history_writer: the history store's writer alone, with figures that do not
// depend on how busy the machine is. Entries shaped like those of
// bench/history.sh (a POST with the relay's headers, the fixed JSON body,
// a random event id, the target's short answer) are handed to one
// HistoryStore in bursts; after each burst the program waits until the
// writer has written it, so every burst is one transaction, as a burst of
// deliveries is in the desktop program.
//   history_writer --dir DIR [--entries N] [--burst B] [--prefill P]
// --prefill P first writes P entries (not counted), so that the figures are
// those of a file that already holds a history. Prints, for the counted
// entries: the writer thread's CPU (user and system, µs per entry), its
// voluntary context switches, and the bytes this process wrote and read
// through system calls (/proc/self/io wchar and rchar), per entry. Run it
// under `valgrind --tool=callgrind --toggle-collect='*HistoryStore::writeBatch*'`
// for the writer's instructions per entry, or `strace -c -f` for its calls.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "daemon/util/files.hpp"
#include "daemon/util/rfc3339.hpp"
#include "desktop/history_store.hpp"

using namespace quillfen;

namespace {

std::map<std::string, std::string> gArgs;

long argInt(const char* name, long def) {
    auto it = gArgs.find(name);
    return it == gArgs.end() ? def : std::atol(it->second.c_str());
}

const std::string kBody =
    R"({"type":"invoice.paid","id":"evt_bench","data":{"amount":4200,"currency":"eur","customer":"cus_123"}})";

struct Maker {
    std::mt19937_64 rng{42};
    int64_t n = 0;
    std::shared_ptr<const daemon::HeaderTable> headers = std::make_shared<const daemon::HeaderTable>(daemon::HeaderTable{
        {"Host", "127.0.0.1"},
        {"Content-Type", "application/json"},
        {"X-Webhook-Source", "bench"},
        {"Content-Length", std::to_string(kBody.size())}});
    std::shared_ptr<const daemon::HeaderTable> answerHeaders = std::make_shared<const daemon::HeaderTable>(
        daemon::HeaderTable{{"Content-Type", "text/plain"}, {"Content-Length", "2"}});

    std::shared_ptr<const desktop::Delivery> next() {
        char hex[25];
        std::snprintf(hex, sizeof hex, "%012llx%012llx", static_cast<unsigned long long>(rng() >> 16),
                      static_cast<unsigned long long>(rng() >> 16));
        auto d = std::make_shared<desktop::Delivery>();
        d->EventID = std::string("evt_") + hex;
        d->ID = d->EventID + "-" + std::to_string(++n);
        d->Method = "POST";
        d->Path = "/hook";
        d->RequestPath = "/hook";
        d->StatusCode = 200;
        d->DurationMs = 1;
        d->At = rfc3339::formatLocal(std::chrono::system_clock::now());
        d->Source = "bench";
        d->Headers = headers;
        d->Body = kBody;
        d->Endpoint = "bench";
        d->EndpointID = "ep_bench";
        desktop::LocalAnswer a;
        a.Status = 200;
        a.Headers = answerHeaders;
        a.Body = "ok";
        d->Response = std::move(a);
        return d;
    }
};

// The threads of this process other than the main one: the writer (and
// nothing else runs here).
std::vector<std::string> otherTasks() {
    std::vector<std::string> out;
    const std::string self = std::to_string(getpid());
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            std::string name = e->d_name;
            if (name != "." && name != ".." && name != self) out.push_back(name);
        }
        closedir(dir);
    }
    return out;
}

struct ThreadFigures {
    double cpuUs = 0;
    long voluntary = 0;
    long involuntary = 0;
};

ThreadFigures taskFigures(const std::string& tid) {
    ThreadFigures f;
    std::ifstream stat("/proc/self/task/" + tid + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3,
    // utime 14 and stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    f.cpuUs = static_cast<double>(utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) f.voluntary = std::atol(line.c_str() + 24);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) f.involuntary = std::atol(line.c_str() + 27);
    }
    return f;
}

std::map<std::string, long long> io() {
    std::map<std::string, long long> out;
    std::ifstream in("/proc/self/io");
    std::string key;
    long long value;
    while (in >> key >> value) out[key.substr(0, key.size() - 1)] = value;
    return out;
}

void write(desktop::HistoryStore& store, Maker& maker, long entries, long burst) {
    for (long done = 0; done < entries;) {
        const long n = std::min(burst, entries - done);
        for (long i = 0; i < n; ++i) store.add(maker.next());
        store.flush();
        done += n;
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i + 1 < argc; i += 2) gArgs[argv[i]] = argv[i + 1];
    const auto dir = gArgs.count("--dir") ? gArgs["--dir"] : std::string();
    if (dir.empty()) {
        std::fprintf(stderr, "usage: history_writer --dir DIR [--entries N] [--burst B] [--prefill P]\n");
        return 2;
    }
    const long entries = argInt("--entries", 20000);
    const long burst = std::max(1L, argInt("--burst", 1000));
    const long prefill = argInt("--prefill", 0);

    desktop::HistoryStore store({.path = files::join({dir, "history.db"})});
    if (!store.usable()) {
        std::fprintf(stderr, "history_writer: %s\n", store.state().Reason.c_str());
        return 1;
    }
    Maker maker;
    write(store, maker, prefill, burst);
    const auto tasks = otherTasks();
    if (tasks.size() != 1) {
        std::fprintf(stderr, "history_writer: expected one writer thread, found %zu\n", tasks.size());
        return 1;
    }
    const ThreadFigures before = taskFigures(tasks.front());
    const auto ioBefore = io();
    write(store, maker, entries, burst);
    const ThreadFigures after = taskFigures(tasks.front());
    const auto ioAfter = io();
    const double n = static_cast<double>(entries);
    std::printf("entries=%ld burst=%ld prefill=%ld writer_cpu_us=%.2f vol_switches=%.3f invol_switches=%.3f "
                "wchar=%.0f rchar=%.0f syscw=%.3f syscr=%.3f stored=%lld\n",
                entries, burst, prefill, (after.cpuUs - before.cpuUs) / n,
                static_cast<double>(after.voluntary - before.voluntary) / n,
                static_cast<double>(after.involuntary - before.involuntary) / n,
                static_cast<double>(ioAfter.at("wchar") - ioBefore.at("wchar")) / n,
                static_cast<double>(ioAfter.at("rchar") - ioBefore.at("rchar")) / n,
                static_cast<double>(ioAfter.at("syscw") - ioBefore.at("syscw")) / n,
                static_cast<double>(ioAfter.at("syscr") - ioBefore.at("syscr")) / n,
                static_cast<long long>(store.state().Count));
    return store.state().Kept ? 0 : 1;
}
