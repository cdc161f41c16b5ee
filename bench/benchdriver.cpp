// bench_driver: runs every benchmark of the module beside its comparison, in one run, and
// prints one table.
//
//   bench_driver --build DIR [--work DIR] [--runs N] [--window SECONDS] [--only GROUP,...]
//
// Groups: rt1 (one client's round trip), rt16 (16 clients), stream, many, inprocess, wire.
// Servers are started once and measured in turn, run by run (pelora-host, then each
// comparison), so each ratio compares runs taken side by side; the table gives the median of
// the runs and the median of the per-run ratios. Every load is bounded in count and time.

#include "benchclients.h"
#include "childprocess.h"
#include "framesocket.h"
#include "hostlauncher.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace bench;

struct Options
{
    std::string build;
    std::string work;
    int runs = 5;
    double window = 1.0;
    double warmup = 0.2;
    std::set<std::string> only;
    bool wants(const std::string& group) const { return only.empty() || only.count(group); }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string fixed(double value, int decimals)
{
    if (std::isnan(value))
        return "n/a";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// 1234567 -> "1.23 M"
std::string rate(double value)
{
    if (std::isnan(value))
        return "n/a";
    if (value >= 1e6)
        return fixed(value / 1e6, 2) + " M";
    if (value >= 1e3)
        return fixed(value / 1e3, 1) + " k";
    return fixed(value, 0);
}

struct Row
{
    std::string figure;
    std::string value;
    std::string comparison;
    std::string ratio;
    std::string target;
    std::string verdict;
};

struct Table
{
    std::vector<Row> rows;
    std::vector<std::string> notes;

    void section(const std::string& title) { rows.push_back({"[" + title + "]", "", "", "", "", ""}); }
    void add(Row row) { rows.push_back(std::move(row)); }

    void print() const
    {
        const char* header[] = {"figure", "value", "comparison", "ratio", "target", "result"};
        std::size_t width[6] = {};
        for (int i = 0; i < 6; ++i)
            width[i] = std::string(header[i]).size();
        for (const Row& r : rows) {
            if (r.figure.front() == '[')
                continue;
            const std::string* cells[] = {&r.figure, &r.value, &r.comparison, &r.ratio, &r.target, &r.verdict};
            for (int i = 0; i < 6; ++i)
                width[i] = std::max(width[i], cells[i]->size());
        }
        auto line = [&](const std::string* cells[6]) {
            std::string text;
            for (int i = 0; i < 6; ++i) {
                std::string cell = *cells[i];
                if (i < 5)
                    cell.resize(width[i], ' ');
                text += cell + (i < 5 ? "  " : "");
            }
            while (!text.empty() && text.back() == ' ')
                text.pop_back();
            std::printf("%s\n", text.c_str());
        };
        std::string h[6];
        const std::string* hp[6];
        for (int i = 0; i < 6; ++i) {
            h[i] = header[i];
            hp[i] = &h[i];
        }
        line(hp);
        std::size_t total = 10;
        for (std::size_t w : width)
            total += w;
        std::printf("%s\n", std::string(total, '-').c_str());
        for (const Row& r : rows) {
            if (r.figure.front() == '[') {
                std::printf("%s\n", r.figure.c_str());
                continue;
            }
            const std::string* cells[] = {&r.figure, &r.value, &r.comparison, &r.ratio, &r.target, &r.verdict};
            line(cells);
        }
        for (const std::string& note : notes)
            std::printf("%s\n", note.c_str());
    }
};

// A ratio row: value/comparison per run, median of those. higherIsBetter says how the
// target reads ("≥" or "≤").
Row ratioRow(const std::string& figure, const std::vector<double>& mine, const std::vector<double>& theirs,
             const std::string& theirName, const std::function<std::string(double)>& format, double target,
             bool atLeast, bool isTarget)
{
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(mine.size(), theirs.size()); ++i) {
        if (theirs[i] > 0 && mine[i] > 0)
            ratios.push_back(mine[i] / theirs[i]);
    }
    const double ratio = median(ratios);
    Row row;
    row.figure = figure;
    row.value = format(median(mine));
    row.comparison = format(median(theirs)) + " " + theirName;
    row.ratio = std::isnan(ratio) ? "n/a" : fixed(ratio, 3) + "x";
    if (target > 0) {
        row.target = std::string(isTarget ? "" : "(") + (atLeast ? ">= " : "<= ") + fixed(target, 2) + "x"
            + (isTarget ? "" : ")");
        if (std::isnan(ratio))
            row.verdict = isTarget ? "not measured" : "";
        else if (isTarget)
            row.verdict = (atLeast ? ratio >= target : ratio <= target) ? "met" : "NOT MET";
        else
            row.verdict = (atLeast ? ratio >= target : ratio <= target) ? "(would meet)" : "(would miss)";
    }
    return row;
}

std::string microseconds(double us)
{
    return std::isnan(us) ? "n/a" : fixed(us, us < 100 ? 1 : 0) + " us";
}

struct Servers
{
    std::string peloraPath;
    ChildProcess pelora;
    bool peloraUp = false;
    std::string peloraWhy;
};

bool startPelora(const Options& o, Servers& s)
{
    const HostLaunch launch = startPeloraHost(o.build, o.work, s.pelora);
    s.peloraPath = launch.socketPath;
    s.peloraWhy = launch.why;
    return launch.ok;
}

bool startServer(ChildProcess& process, const std::vector<std::string>& argv, const std::string& socketPath,
                 const std::string& log)
{
    ::unlink(socketPath.c_str());
    if (!fileExists(argv.front()) || !process.start(argv, {}, log))
        return false;
    FrameSocket probe;
    return probe.connectTo(socketPath, 5000);
}

struct Collected
{
    std::vector<double> p50, p99, callsPerSecond, callsPerCpu, cpu, cpuPerCallUs;
    std::string error;
    void add(const RoundTripRun& r)
    {
        if (!r.ok) {
            if (error.empty())
                error = r.error.empty() ? "no calls" : r.error;
            return;
        }
        p50.push_back(r.p50Us);
        p99.push_back(r.p99Us);
        callsPerSecond.push_back(r.callsPerSecond);
        callsPerCpu.push_back(r.callsPerServerCpuSecond);
        cpu.push_back(r.serverCpuSeconds);
        cpuPerCallUs.push_back(r.calls ? r.serverCpuSeconds * 1e6 / double(r.calls) : 0);
    }
};

// The round-trip group for one client count: every server in turn, run by run.
void roundTrips(const Options& o, Servers& s, int clients, Table& table)
{
    const std::string sock = o.work + "/sock";
    ChildProcess raw, epoll, nb;
    const bool rawUp = clients == 1
        && startServer(raw, {o.build + "/bin/bench_rawserver", "pingpong", sock + "/pingpong"}, sock + "/pingpong",
                       o.work + "/rawserver-pingpong.log");
    const bool epollUp = startServer(epoll, {o.build + "/bin/bench_rawserver", "epoll", sock + "/epoll"},
                                     sock + "/epoll", o.work + "/rawserver-epoll.log");
    const bool nbUp = startServer(nb, {o.build + "/bin/bench_thriftnb", sock + "/thriftnb"}, sock + "/thriftnb",
                                  o.work + "/thriftnb.log");
    Collected pel, rawC, epC, nbC;
    for (int run = 0; run < o.runs; ++run) {
        if (s.peloraUp)
            pel.add(runRoundTrip(s.peloraPath, clients, o.warmup, o.window, &s.pelora));
        if (rawUp)
            rawC.add(runRoundTrip(sock + "/pingpong", clients, o.warmup, o.window, &raw));
        if (nbUp)
            nbC.add(runRoundTrip(sock + "/thriftnb", clients, o.warmup, o.window, &nb));
        if (epollUp)
            epC.add(runRoundTrip(sock + "/epoll", clients, o.warmup, o.window, &epoll));
    }
    const std::string who = clients == 1 ? "1 client" : std::to_string(clients) + " clients";
    table.section("round trip, refused call, " + who);
    if (!s.peloraUp)
        table.notes.push_back("pelora round trip not measured: " + s.peloraWhy);
    else if (!pel.error.empty())
        table.notes.push_back("pelora " + who + ": " + pel.error);
    if (!nbUp)
        table.notes.push_back("TNonblockingServer not measured (bench_thriftnb missing or did not serve)");
    else if (!nbC.error.empty())
        table.notes.push_back("TNonblockingServer " + who + ": " + nbC.error);
    if (clients == 1 && !rawC.error.empty())
        table.notes.push_back("raw ping-pong: " + rawC.error);
    if (!epC.error.empty())
        table.notes.push_back("epoll echo " + who + ": " + epC.error);

    auto us = [](double v) { return microseconds(v); };
    auto perS = [](double v) { return std::isnan(v) ? std::string("n/a") : rate(v) + "/s"; };
    if (clients == 1) {
        table.add(ratioRow("p50 latency", pel.p50, rawC.p50, "raw ping-pong", us, 1.25, false, true));
        table.add(ratioRow("p99 latency", pel.p99, rawC.p99, "raw ping-pong", us, 0, false, false));
        table.add(ratioRow("calls/s", pel.callsPerSecond, nbC.callsPerSecond, "TNonblockingServer", perS, 1.3, true,
                           true));
        table.add(ratioRow("p50 latency", pel.p50, nbC.p50, "TNonblockingServer", us, 0, false, false));
        table.add(ratioRow("calls/s", pel.callsPerSecond, rawC.callsPerSecond, "raw ping-pong", perS, 0, true, false));
        table.add(ratioRow("server CPU per call", pel.cpuPerCallUs, rawC.cpuPerCallUs, "raw ping-pong", us, 0, false,
                           false));
        table.add(ratioRow("server CPU per call", pel.cpuPerCallUs, nbC.cpuPerCallUs, "TNonblockingServer", us, 0,
                           false, false));
    } else {
        table.add(ratioRow("calls/s", pel.callsPerSecond, nbC.callsPerSecond, "TNonblockingServer", perS, 1.3, true,
                           false));
        table.add(ratioRow("p50 latency", pel.p50, nbC.p50, "TNonblockingServer", us, 0, false, false));
        table.add(ratioRow("p99 latency", pel.p99, nbC.p99, "TNonblockingServer", us, 0, false, false));
        table.add(ratioRow("calls per server CPU-second", pel.callsPerCpu, epC.callsPerCpu, "epoll echo", perS, 0.8,
                           true, true));
        table.add(ratioRow("calls/s", pel.callsPerSecond, epC.callsPerSecond, "epoll echo", perS, 0, true, false));
        table.add(ratioRow("calls per server CPU-second", pel.callsPerCpu, nbC.callsPerCpu, "TNonblockingServer", perS,
                           0, true, false));
        table.add(ratioRow("server CPU per call", pel.cpuPerCallUs, epC.cpuPerCallUs, "epoll echo", us, 0, false,
                           false));
    }
}

void streaming(const Options& o, Servers& s, Table& table)
{
    constexpr int pieces = 100000;
    const std::string sock = o.work + "/sock/stream";
    ChildProcess raw;
    const bool rawUp = startServer(raw, {o.build + "/bin/bench_rawserver", "stream", sock, std::to_string(pieces), "s1"},
                                   sock, o.work + "/rawserver-stream.log");
    std::vector<double> mine, theirs;
    std::string mineError, theirError;
    double mineFrame = 0, theirFrame = 0;
    for (int run = 0; run < o.runs; ++run) {
        if (s.peloraUp) {
            const StreamRun r = runStream(s.peloraPath, "s1", pieces, true, 20);
            if (r.ok) {
                mine.push_back(r.piecesPerSecond);
                mineFrame = r.meanFrameBytes;
            } else if (mineError.empty()) {
                mineError = r.error;
            }
        }
        if (rawUp) {
            const StreamRun r = runStream(sock, "s1", pieces, false, 20);
            if (r.ok) {
                theirs.push_back(r.piecesPerSecond);
                theirFrame = r.meanFrameBytes;
            } else if (theirError.empty()) {
                theirError = r.error;
            }
        }
    }
    table.section("streaming, 100,000 pieces from a plug-in thread, 1 client");
    auto perS = [](double v) { return std::isnan(v) ? std::string("n/a") : rate(v) + "/s"; };
    table.add(ratioRow("pieces/s", mine, theirs, "raw one-way stream", perS, 0.5, true, true));
    table.notes.push_back("streaming frames: pelora " + fixed(mineFrame, 1) + " B, raw " + fixed(theirFrame, 1)
                          + " B mean (length prefix included); the pelora client answers every push, batched per read");
    if (!s.peloraUp)
        table.notes.push_back("pelora streaming not measured: " + s.peloraWhy);
    if (!mineError.empty())
        table.notes.push_back("pelora streaming: " + mineError);
    if (!theirError.empty())
        table.notes.push_back("raw one-way stream: " + theirError);
}

void manyStreams(const Options& o, Servers& s, Table& table)
{
    constexpr int clients = 64, requests = 3, pieces = 1000;
    table.section("many streams, 64 clients x 3 requests x 1,000 pieces at once");
    if (!s.peloraUp) {
        table.add({"aggregate pieces/s", "n/a", "", "", "each got its own, in order", "not measured"});
        return;
    }
    std::vector<double> values;
    std::string error;
    long pieceCount = 0;
    const int runs = std::max(1, std::min(o.runs, 3));
    for (int run = 0; run < runs; ++run) {
        const StreamRun r = runManyStreams(s.peloraPath, clients, requests, pieces, 25);
        if (r.ok)
            values.push_back(r.piecesPerSecond);
        else if (error.empty())
            error = r.error + " (" + std::to_string(r.pieces) + " pieces received)";
        pieceCount = r.pieces;
    }
    table.add({"aggregate pieces/s", values.empty() ? "n/a" : rate(median(values)) + "/s", "", "",
               "each got its own, in order", error.empty() ? "met" : "NOT MET"});
    table.notes.push_back("many streams: " + std::to_string(pieceCount) + " pieces checked in the last run"
                          + (error.empty() ? "" : "; first failure: " + error));
}

std::map<std::string, double> readKeyValues(const std::string& path)
{
    std::map<std::string, double> values;
    std::ifstream in(path);
    std::string key;
    double value = 0;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        if (fields >> key >> value)
            values[key] = value;
    }
    return values;
}

void inProcess(const Options& o, Table& table)
{
    table.section("in process");
    const std::string exe = o.build + "/bin/bench_inprocess";
    const std::string lib = o.build + "/lib/libpelora.so";
    const std::string out = o.work + "/inprocess.txt";
    ::unlink(out.c_str());
    std::string why;
    if (!fileExists(exe))
        why = "bench_inprocess is not built";
    else if (!fileExists(lib))
        why = "libpelora.so is not built";
    if (why.empty()) {
        ChildProcess child;
        child.start({exe, lib, out},
                    {"XDG_RUNTIME_DIR=" + o.work + "/run-inprocess", "XDG_DATA_HOME=" + o.work + "/data",
                     "XDG_CONFIG_HOME=" + o.work + "/config", "MIRVANE_CONFIG=",
                     "PELORA_ADDONS_BASE=" + o.build + "/tests/plugins/scripted"},
                    o.work + "/inprocess.log");
        for (int i = 0; i < 600 && child.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int status = child.stop();
        if (status != 0 && status != -1)
            why = "bench_inprocess failed (see " + o.work + "/inprocess.log)";
    }
    std::map<std::string, double> v = readKeyValues(out);
    auto get = [&](const char* key) { return v.count(key) ? v[key] : std::nan(""); };
    const double refused = get("refused_ns_sink");
    table.add({"refused request, logging on (discarding sink)", std::isnan(refused) ? "n/a" : fixed(refused, 0) + " ns",
               "", "", "< 2000 ns", std::isnan(refused) ? "not measured" : refused < 2000 ? "met" : "NOT MET"});
    const double handler = get("refused_ns_handler");
    table.add({"refused request, logging on (discarding Qt handler)",
               std::isnan(handler) ? "n/a" : fixed(handler, 0) + " ns", "", "", "(< 2000 ns)", ""});
    const double quiet = get("refused_ns_quiet");
    table.add({"refused request, no sink, category off", std::isnan(quiet) ? "n/a" : fixed(quiet, 0) + " ns", "", "", "",
               ""});
    const double pieces = get("pieces_per_s");
    const double ok = get("pieces_ok");
    table.add({"pieces plug-in thread -> requester thread", std::isnan(pieces) ? "n/a" : rate(pieces) + "/s", "", "",
               "all, in order", std::isnan(ok) ? "not measured" : ok > 0 ? "met" : "NOT MET"});
    if (!why.empty())
        table.notes.push_back("in process: " + why);
}

void wire(const Options& o, Table& table)
{
    table.section("wire (Google Benchmark, median of 3 repetitions)");
    const std::string exe = o.build + "/bin/bench_wire";
    const std::string out = o.work + "/wire.json";
    ::unlink(out.c_str());
    if (!fileExists(exe)) {
        table.notes.push_back("wire: bench_wire is not built");
        return;
    }
    ChildProcess child;
    child.start({exe, "--benchmark_out=" + out, "--benchmark_out_format=json", "--benchmark_repetitions=3",
                 "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.1"},
                {}, o.work + "/wire.log");
    for (int i = 0; i < 600 && child.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.stop();
    QFile file(QString::fromStdString(out));
    if (!file.open(QIODevice::ReadOnly)) {
        table.notes.push_back("wire: no results (see " + o.work + "/wire.log)");
        return;
    }
    const QJsonArray benchmarks = QJsonDocument::fromJson(file.readAll()).object().value("benchmarks").toArray();
    for (const QJsonValue& entry : benchmarks) {
        const QJsonObject b = entry.toObject();
        if (b.value("aggregate_name").toString() != "median")
            continue;
        double ns = b.value("real_time").toDouble();
        const QString unit = b.value("time_unit").toString();
        if (unit == "us")
            ns *= 1e3;
        else if (unit == "ms")
            ns *= 1e6;
        std::string value = ns >= 10000 ? fixed(ns / 1000, 1) + " us" : fixed(ns, 0) + " ns";
        const double bytes = b.value("bytes_per_second").toDouble();
        std::string extra;
        if (bytes > 0)
            extra = fixed(bytes / (1 << 20), 0) + " MiB/s";
        table.add({b.value("run_name").toString().toStdString(), value, extra, "", "", ""});
    }
}

int coreCount()
{
    return int(std::thread::hardware_concurrency());
}

} // namespace

int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i], value = argv[i + 1];
        if (key == "--build")
            o.build = value;
        else if (key == "--work")
            o.work = value;
        else if (key == "--runs")
            o.runs = std::max(1, std::atoi(value.c_str()));
        else if (key == "--window")
            o.window = std::max(0.1, std::atof(value.c_str()));
        else if (key == "--only") {
            std::stringstream list(value);
            std::string group;
            while (std::getline(list, group, ','))
                o.only.insert(group);
        }
    }
    if (o.build.empty()) {
        std::fprintf(stderr, "usage: %s --build DIR [--work DIR] [--runs N] [--window S] [--only GROUP,...]\n", argv[0]);
        return 2;
    }
    o.build = absolutePath(o.build);
    if (o.work.empty())
        o.work = o.build + "/benchrun";
    o.work = absolutePath(o.work);
    Servers s;
    for (const std::string& dir : {o.work, o.work + "/sock", o.work + "/run-inprocess"})
        makePrivateDir(dir);

    const bool needPelora = o.wants("rt1") || o.wants("rt16") || o.wants("stream") || o.wants("many");
    if (needPelora)
        s.peloraUp = startPelora(o, s);

    Table table;
    const auto started = std::chrono::steady_clock::now();
    std::string timings;
    auto timed = [&](const char* group, const std::function<void()>& body) {
        if (!o.wants(group))
            return;
        const auto t0 = std::chrono::steady_clock::now();
        body();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        timings += std::string(timings.empty() ? "" : ", ") + group + " " + fixed(took, 1) + " s";
    };
    timed("rt1", [&] { roundTrips(o, s, 1, table); });
    timed("rt16", [&] { roundTrips(o, s, 16, table); });
    timed("stream", [&] { streaming(o, s, table); });
    timed("many", [&] { manyStreams(o, s, table); });
    if (s.peloraUp) {
        table.notes.push_back("pelora-host peak RSS " + std::to_string(s.pelora.peakRssKiB()) + " KiB at the end");
        s.pelora.stop();
    }
    timed("inprocess", [&] { inProcess(o, table); });
    timed("wire", [&] { wire(o, table); });
    table.notes.push_back("time per benchmark: " + timings);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::printf("Pelora benchmarks: %d cores, %d run(s) per comparison, %.1f s windows, AF_UNIX sockets only\n",
                coreCount(), o.runs, o.window);
    std::printf("value and comparison: medians of the runs; ratio: median of the per-run ratios "
                "(value / comparison); (...) = for information, not a target\n\n");
    table.print();
    std::printf("\nClients: blocking threads in one process speaking the wire format directly (same bytes, same\n"
                "reader for every server). pelora-host runs the scripted test plug-in with QT_LOGGING_RULES=pelora.*=false\n"
                "(nobody listens). Server CPU: /proc/<pid>/task/*/schedstat summed over the measured window.\n"
                "In process, logging on = a KxLoggerLite sink that discards (every line is formatted and handed over).\n"
                "total %.0f s\n", elapsed);
    return 0;
}
