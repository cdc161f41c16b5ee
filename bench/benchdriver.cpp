// bench_driver: runs every benchmark of the module beside its comparison, in one run, prints
// the figures and the goals, and draws the goals as a chart.
//
//   bench_driver --build DIR [--work DIR] [--runs N] [--window SECONDS] [--only GROUP,...]
//                [--cpus A,B,...] [--chart FILE.svg] [--soak-calls N] [--smoke]
//
// Groups: rt1 (one connection's round trip, co-pinned and split), rt16 (16 connections),
// logging (the host's default logging against none), stream, many, mallocs, soak, inprocess,
// wire. Every server is started once; the runs are interleaved (run 1 of every server and
// placement, then run 2, ...), so each ratio compares runs taken side by side: the tables give
// the median of the runs and each goal the median of the per-run ratios. Every load is bounded
// in count and time. --smoke starts every server and makes a few calls of every kind through
// it, checking the answers and timing nothing.

#include "benchclients.h"
#include "childprocess.h"
#include "framesocket.h"
#include "hostlauncher.h"
#include "placement.h"
#include "soakload.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace bench;

// Drives a whole benchmark session from main: the command line fills Options, chooseCpus decides
// where clients and servers run, and each group of measurements takes its servers from Servers or
// starts its own process. Samples are gathered in vectors with one entry per good run, reduced by
// median and ratios, and stored in one Report, which holds the FigureTable of rows and notes and
// the list of Goal entries. main turns the Report into the printed text, table.txt and the chart.
// Groups that use Servers must finish before stopAll. With --smoke, main returns the result of
// smoke instead, which counts failed checks.
struct Options
{
    std::string build;
    std::string work;
    std::string chart;
    // Repetitions per figure, held to at least 1 by --runs; manyStreams caps its own at 3.
    int runs = 5;
    double window = 1.0;
    // Seconds of load before the measured window opens. Unlike window, no option changes it.
    double warmup = 0.2;
    long soakCalls = 1000000;
    bool smoke = false;
    // The order matters, as chooseCpus gives each position in this list a role. When it is empty,
    // idlestCpus supplies the candidates.
    std::vector<int> cpus;
    std::set<std::string> only;
    // An empty set selects every group. Names are compared exactly, so a misspelt one in --only
    // runs nothing by itself and raises no error.
    bool wants(const std::string& group) const { return only.empty() || only.count(group); }
};

// Taken by value because it is sorted here, which leaves the caller's samples in their own order
// for ratios to pair by index. An empty list gives NaN, which the formatters print as n/a and Goal
// reads as not measured. {4, 1, 3} gives 3; {4, 1, 3, 2} gives the mean of 2 and 3, which is 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return std::nan("");
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Prints exactly the given number of decimals, so 2.375 with 1 gives 2.4. NaN becomes "n/a", which
// lets an unmeasured figure pass through the tables without a test at each call. A text beyond 63
// characters would be cut by snprintf and not overrun the buffer.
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
    // 12345 lands here and becomes "12.3 k", while 950 falls through and stays "950".
    if (value >= 1e3)
        return fixed(value / 1e3, 1) + " k";
    return fixed(value, 0);
}

std::string perSecond(double value)
{
    // NaN is tested before the unit is added, since rate alone would lead to "n/a/s".
    return std::isnan(value) ? "n/a" : rate(value) + "/s";
}

std::string microseconds(double us)
{
    // Keeps about three significant digits: 4.567 gives "4.57 us", 45.67 gives "45.7 us" and 456.7
    // gives "457 us".
    return std::isnan(us) ? "n/a" : fixed(us, us < 10 ? 2 : us < 100 ? 1 : 0) + " us";
}

// Per-run ratios a/b, where both were measured.
std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b)
{
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        // Zero, negative and NaN samples are left out, which also keeps the division away from
        // zero. With a = {12, 15} and b = {10, 0} the result is just {1.2}. If no pair qualifies
        // the list is empty, and median then reports NaN.
        if (a[i] > 0 && b[i] > 0 && !std::isnan(a[i]) && !std::isnan(b[i]))
            out.push_back(a[i] / b[i]);
    }
    return out;
}

// A table of figures: sections, then rows of cells under a header.
struct FigureTable
{
    struct Line
    {
        // Marks a title line: it has one cell, takes no part in the column widths and begins a new
        // block in text().
        bool section = false;
        std::vector<std::string> cells;
    };
    std::vector<Line> lines;
    // Printed below the tables. In smoke mode a note starting with "FAILED:" is also how a group
    // reports failure, because smoke() searches for that prefix.
    std::vector<std::string> notes;

    // Pushes two lines, the title and the header. To text() the header is an ordinary row, so a
    // long column name widens its column just as a long figure does.
    void section(const std::string& title, const std::vector<std::string>& header)
    {
        lines.push_back({true, {"[" + title + "]"}});
        lines.push_back({false, header});
    }
    void add(const std::vector<std::string>& cells) { lines.push_back({false, cells}); }

    // Each section's columns are as wide as that section's cells.
    std::string text() const
    {
        std::string out;
        std::size_t begin = 0;
        while (begin < lines.size()) {
            // Stepping over the title first keeps the inner loop from stopping on it at once, so
            // each block takes in at least one line and the outer loop always moves on.
            std::size_t end = begin + (lines[begin].section ? 1 : 0);
            while (end < lines.size() && !lines[end].section)
                ++end;
            std::vector<std::size_t> width;
            for (std::size_t i = begin; i < end; ++i) {
                if (lines[i].section)
                    continue;
                // The width list only grows, because rows of one section may have different
                // numbers of cells and a short row must not drop the columns of a longer one.
                width.resize(std::max(width.size(), lines[i].cells.size()));
                for (std::size_t c = 0; c < lines[i].cells.size(); ++c)
                    width[c] = std::max(width[c], lines[i].cells[c].size());
            }
            for (std::size_t i = begin; i < end; ++i) {
                const Line& l = lines[i];
                if (l.section) {
                    out += "\n" + l.cells.front() + "\n";
                    continue;
                }
                std::string row;
                for (std::size_t c = 0; c < l.cells.size(); ++c) {
                    std::string cell = l.cells[c];
                    // The last cell is not padded, so a long message there does not push blanks
                    // onto the other rows. In other columns a widest cell of 9 bytes gives 11, the
                    // 2 being the gap. Widths count bytes, not characters.
                    if (c + 1 < l.cells.size())
                        cell.resize(width[c] + 2, ' ');
                    row += cell;
                }
                out += row + "\n";
            }
            begin = end;
        }
        if (!notes.empty())
            out += "\n";
        for (const std::string& n : notes)
            out += n + "\n";
        return out;
    }
};

// One goal: a measured figure (a ratio unless unit says otherwise) against its bound.
struct Goal
{
    std::string name;
    std::string label; // on the chart
    // NaN stands for not measured, since zero would be a legal figure and would meet an atMost
    // bound.
    double value = std::nan("");
    double bound = 0;
    bool atMost = false; // value <= bound is met (otherwise value >= bound)
    std::string unit = "x";
    bool chart = true;  // drawn on the chart (ratios only)
    bool isGoal = true; // false: the same ratio in another placement, for information

    bool measured() const { return !std::isnan(value); }
    // An unmeasured figure is never met, whichever way the bound points. A value equal to its
    // bound is met in both directions.
    bool met() const { return measured() && (atMost ? value <= bound : value >= bound); }
};

struct Report
{
    // The measuring groups append to both members, so the order in which main runs them is the
    // order in the printed output.
    FigureTable figures;
    std::vector<Goal> goals;

    // Marks just the ratios for the chart, as a goal in "us" or "/call" has another scale; such a
    // goal can leave label empty. The braces fill Goal by position, so a change in the order of
    // its members must be carried over here and to info.
    void goal(const std::string& name, const std::string& label, double value, double bound,
              bool atMost, const std::string& unit = "x")
    {
        goals.push_back({name, label, value, bound, atMost, unit, unit == "x", true});
    }
    // Records a comparison for reading only: goalText puts its bound in brackets and words the
    // result as would meet or would miss, and drawChart leaves it out.
    void info(const std::string& name, double value, double bound, bool atMost)
    {
        goals.push_back({name, "", value, bound, atMost, "x", false, false});
    }

    std::string goalText() const
    {
        // The name column is the longest name, at least 4, plus 2 blanks. The header reaches the
        // same width with "goal" and width - 2 blanks: for a longest name of 30 that is 4 + 28 =
        // 32, which is also what name.resize gives.
        std::size_t width = 4;
        for (const Goal& g : goals)
            width = std::max(width, g.name.size());
        std::string out =
            "goal" + std::string(width - 2, ' ') + "measured        goal            result\n";
        for (const Goal& g : goals) {
            std::string name = g.name;
            name.resize(width + 2, ' ');
            // met() compares the unrounded value, so a ratio of 1.2504 prints as 1.250x beside a
            // bound of 1.25x and still reads NOT MET.
            std::string value = g.measured()
                ? fixed(g.value, g.unit == "x" ? 3 : 2) + (g.unit == "x" ? "x" : " " + g.unit)
                : "n/a";
            value.resize(16, ' ');
            std::string bound = std::string(g.atMost ? "<= " : ">= ") + fixed(g.bound, 2)
                + (g.unit == "x" ? "x" : " " + g.unit);
            if (!g.isGoal)
                bound = "(" + bound + ")";
            // resize cuts as well as pads, so a text longer than 16 characters would lose its end.
            // The header's blanks assume the same 16 for this column and for the measured one.
            bound.resize(16, ' ');
            // Not measured is tested first, because met() is false in that case too and the row
            // would otherwise read as a missed goal.
            const std::string result = !g.measured() ? "not measured"
                : g.isGoal                           ? (g.met() ? "met" : "NOT MET")
                                                     : (g.met() ? "(would meet)" : "(would miss)");
            out += name + value + bound + result + "\n";
        }
        return out;
    }
};

// ---- servers ----------------------------------------------------------------------------

struct Server
{
    std::string name;
    std::string path;
    ChildProcess process;
    // Tested by callers before they use path or process. When a start function leaves it false,
    // why holds the reason that goes into the tables.
    bool up = false;
    std::string why;
    // Path of the process's log file. logging() and smoke() look at its size to tell how much the
    // host has written.
    std::string log;
};

// Starts a comparison server and then connects to its socket once, because a process that has been
// started may not be listening yet. The path is unlinked first, as bind fails on an existing
// socket file and a leftover could be taken for the new one. Each way of failing leaves up false
// and a reason in why.
bool startRawServer(Server& s, const std::vector<std::string>& argv, const std::string& path,
                    const std::string& log)
{
    s.path = path;
    s.log = log;
    ::unlink(path.c_str());
    // Tested apart from start, so that the tables can tell a server that was not built from one
    // that did not run.
    if (!fileExists(argv.front())) {
        s.why = argv.front() + " is not built";
        return false;
    }
    if (!s.process.start(argv, {}, log)) {
        s.why = argv.front() + " did not start";
        return false;
    }
    FrameSocket probe;
    s.up = probe.connectTo(path, 5000);
    if (!s.up)
        s.why = argv.front() + " does not serve (see " + log + ")";
    return s.up;
}

// Counterpart of startRawServer for the plug-in host. startPeloraHost supplies the socket path and
// the outcome, which are copied into s so that later code treats both kinds of server alike. Hosts
// that live at the same time need different folder names, since their work directory and log path
// derive from it.
bool startHost(const Options& o, Server& s, const std::string& folder, const HostOptions& options)
{
    const std::string work = o.work + "/" + folder;
    const HostLaunch launch = startPeloraHost(o.build, work, s.process, options);
    s.path = launch.socketPath;
    s.why = launch.why;
    s.log = work + "/pelora-host.log";
    s.up = launch.ok;
    return s.up;
}

// Every server a run may need, started on first use and stopped at the end.
struct Servers
{
    // A reference, so the Options must outlive this object, and smoke must not change while it is
    // in use: streamPieces reads it both when the raw stream server starts and when its readers
    // ask for the count.
    const Options& o;
    // Owns the servers by key. Those that failed to start are kept as well, with their reason.
    std::map<std::string, std::unique_ptr<Server>> started;

    explicit Servers(const Options& options)
        : o(options)
    {
    }

    // A known key returns the stored entry whether it is up or not, so a failed start is not tried
    // again and each group reports the same reason. Otherwise the server named by the key is
    // started and stored. The Server sits behind a unique_ptr that this class does not replace, so
    // callers may hold the reference while they fetch other keys.
    Server& get(const std::string& key)
    {
        auto found = started.find(key);
        if (found != started.end())
            return *found->second;
        auto s = std::make_unique<Server>();
        const std::string sock = o.work + "/sock/";
        const std::string bin = o.build + "/bin/";
        HostOptions h;
        if (key == "raw-pingpong") {
            s->name = "raw ping-pong";
            startRawServer(*s, {bin + "bench_rawserver", "pingpong", sock + "pingpong"},
                           sock + "pingpong", o.work + "/rawserver-pingpong.log");
        } else if (key == "raw-epoll") {
            s->name = "epoll echo";
            startRawServer(*s, {bin + "bench_rawserver", "epoll", sock + "epoll"}, sock + "epoll",
                           o.work + "/rawserver-epoll.log");
        } else if (key == "raw-stream") {
            s->name = "raw one-way stream";
            // The piece count and the task id go on the command line, so a reader that checks
            // pieces has to expect the same count and the id "s1".
            startRawServer(*s,
                           {bin + "bench_rawserver", "stream", sock + "stream",
                            std::to_string(streamPieces()), "s1"},
                           sock + "stream", o.work + "/rawserver-stream.log");
        } else if (key == "thriftnb") {
            s->name = "TNonblockingServer";
            startRawServer(*s, {bin + "bench_thriftnb", sock + "thriftnb"}, sock + "thriftnb",
                           o.work + "/thriftnb.log");
        } else if (key == "scripted") {
            s->name = "pelora-host, scripted plug-in";
            startHost(o, *s, "h-scripted", h);
        } else if (key == "real") {
            s->name = "pelora-host, module's plug-in";
            h.realPlugin = true;
            startHost(o, *s, "h-real", h);
        } else if (key == "scripted-log") {
            s->name = "pelora-host, scripted plug-in, default logging";
            h.defaultLogging = true;
            startHost(o, *s, "h-scripted-log", h);
        } else if (key == "real-log") {
            s->name = "pelora-host, module's plug-in, default logging";
            h.realPlugin = true;
            h.defaultLogging = true;
            startHost(o, *s, "h-real-log", h);
        } else if (key == "scripted-verbose") {
            s->name = "pelora-host -v, scripted plug-in";
            h.defaultLogging = true;
            h.verbose = true;
            startHost(o, *s, "h-scripted-verbose", h);
        } else if (key == "real-verbose") {
            s->name = "pelora-host -v, module's plug-in";
            h.realPlugin = true;
            h.defaultLogging = true;
            h.verbose = true;
            startHost(o, *s, "h-real-verbose", h);
        } else if (key == "many") {
            s->name = "pelora-host, scripted plug-in, 64 workers";
            // Matches the 64 connections that manyStreams opens in a full run, so each stream can
            // have a worker of its own. The "scripted" host keeps the default and serves as the
            // contrast.
            h.scriptedWorkers = 64;
            startHost(o, *s, "h-many", h);
        }
        // Taken before the move, after which s is null.
        Server& ref = *s;
        started[key] = std::move(s);
        return ref;
    }

    // The one source of the stream length for the raw server's command line and for the readers. A
    // reader with a larger count would wait for pieces that were not asked of the server.
    int streamPieces() const { return o.smoke ? 1000 : 100000; }

    // Stops the processes but leaves the entries in the map with up unchanged. get would then hand
    // out a stopped server as if it were running, so this comes after the last group that uses
    // Servers.
    void stopAll()
    {
        for (auto& entry : started)
            entry.second->process.stop();
    }
};

// ---- placement --------------------------------------------------------------------------

struct Placement
{
    std::string name;
    std::vector<int> clients;
    std::vector<int> server;

    std::string describe() const
    {
        // Holds for the co-pinned placement, where naming the same CPU twice would hide the point
        // that both sides share it.
        if (clients == server)
            return "client and server on CPU " + cpuList(server);
        return "client" + std::string(clients.size() > 1 ? "s" : "") + " on CPU " + cpuList(clients)
            + ", server on CPU " + cpuList(server);
    }
};

struct Cpus
{
    Placement coPinned, split, wide, stream;
};

// Assigns roles by position in the CPU list, of which indexes 0 to 6 are used. With --cpus
// 2,3,4,5,6,7,8, co-pinned puts both sides on 2 and split has the client on 2 and the server on 3.
// For 16 connections the clients get 5 to 8 and the server 3 and 4, and a stream is read on 2 and
// served on 3 and 4.
Cpus chooseCpus(const Options& o)
{
    std::vector<int> cpus = o.cpus;
    if (cpus.empty())
        cpus = idlestCpus(7, 0.5);
    while (cpus.size() < 7)
        cpus.push_back(cpus[cpus.size() % std::max<std::size_t>(1, cpus.size())]);
    Cpus c;
    c.coPinned = {"co-pinned", {cpus[0]}, {cpus[0]}};
    c.split = {"split", {cpus[0]}, {cpus[1]}};
    c.wide = {"16 connections", {cpus[3], cpus[4], cpus[5], cpus[6]}, {cpus[1], cpus[2]}};
    c.stream = {"stream", {cpus[0]}, {cpus[1], cpus[2]}};
    return c;
}

// ---- round trips ------------------------------------------------------------------------

struct Series
{
    // cpuPerCallUs is the server's CPU time per call in microseconds, the others are copied from
    // RoundTripRun. They are filled together by add, so they have equal lengths.
    std::vector<double> p50, p99, callsPerSecond, callsPerCpu, cpuPerCallUs;
    // The first failure only. Later ones are dropped, which keeps the note to one message per
    // subject and placement.
    std::string error;
    void add(const RoundTripRun& r)
    {
        // A failed run adds no sample, so the medians describe good runs and a series without any
        // prints as n/a.
        if (!r.ok) {
            if (error.empty())
                error = r.error.empty() ? "no calls" : r.error;
            return;
        }
        p50.push_back(r.p50Us);
        p99.push_back(r.p99Us);
        callsPerSecond.push_back(r.callsPerSecond);
        callsPerCpu.push_back(r.callsPerServerCpuSecond);
        // 0.4 CPU seconds over 100,000 calls give 4 us. With no calls the entry is NaN, not the
        // result of a division by zero.
        cpuPerCallUs.push_back(r.calls ? r.serverCpuSeconds * 1e6 / double(r.calls) : std::nan(""));
    }
};

// One measured thing: a server and the call made to it.
struct Subject
{
    std::string label;
    // Key for Servers::get. Subjects may share a server, as the refused and the routed call to the
    // scripted plug-in do.
    std::string server;
    CallKind call;
};

const CallKind& routedScripted()
{
    // Asks for a single piece because goodReply expects a routed answer to come whole, with
    // msg_finished "true" in the reply itself; a longer answer would go on in pushes. The static
    // is built on first use and the same object is returned from then on.
    static const CallKind kind = routedCall("send_completion_msg", "{\"pieces\":1}");
    return kind;
}

const CallKind& routedPreset()
{
    static const CallKind kind = routedCall("get_preset_q_list", "");
    return kind;
}

// Every subject in every placement, run by run; series[placement][subject].
std::vector<std::vector<Series>> measureRoundTrips(const Options& o, Servers& servers,
                                                   const std::vector<Subject>& subjects,
                                                   const std::vector<Placement>& placements,
                                                   int clients, FigureTable& table)
{
    // Sized in full beforehand, so a server that is down just leaves empty Series and the indexes
    // stay in step with subjects and placements.
    std::vector<std::vector<Series>> series(placements.size(),
                                            std::vector<Series>(subjects.size()));
    // With the runs outermost, a slow change in the machine's load falls on both sides of a ratio
    // and not on whichever server happened to be measured last.
    for (int run = 0; run < o.runs; ++run) {
        for (std::size_t p = 0; p < placements.size(); ++p) {
            for (std::size_t i = 0; i < subjects.size(); ++i) {
                Server& s = servers.get(subjects[i].server);
                if (!s.up)
                    continue;
                // Repeated before each run, because one server process is shared by subjects,
                // placements and groups and still has the CPUs that the previous user gave it.
                pinProcess(s.process.pid(), placements[p].server);
                RoundTripLoad load;
                load.call = subjects[i].call;
                load.clients = clients;
                load.warmupSeconds = o.warmup;
                load.windowSeconds = o.window;
                load.clientCpus = placements[p].clients;
                series[p][i].add(runRoundTrip(s.path, load, &s.process));
            }
        }
    }
    // Notes are written after the runs, so a failure that repeats in each run is reported once.
    // The lookup starts nothing new, as get already holds these keys by now.
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        Server& s = servers.get(subjects[i].server);
        if (!s.up)
            table.notes.push_back(subjects[i].label + ": not measured: " + s.why);
        for (std::size_t p = 0; p < placements.size(); ++p) {
            if (s.up && !series[p][i].error.empty())
                table.notes.push_back(subjects[i].label + " (" + placements[p].name
                                      + "): " + series[p][i].error);
        }
    }
    return series;
}

// Writes one row per subject with the medians of its runs. perCpu adds a sixth cell and has to
// agree with the header the caller passed to section(), which has that column only for 16
// connections.
void roundTripRows(FigureTable& table, const std::vector<Subject>& subjects,
                   const std::vector<Series>& series, bool perCpu)
{
    for (std::size_t i = 0; i < subjects.size(); ++i) {
        const Series& s = series[i];
        std::vector<std::string> row = {subjects[i].label, perSecond(median(s.callsPerSecond)),
                                        microseconds(median(s.p50)), microseconds(median(s.p99)),
                                        microseconds(median(s.cpuPerCallUs))};
        if (perCpu)
            row.push_back(perSecond(median(s.callsPerCpu)));
        table.add(row);
    }
}

// oneConnection picks its series by position through an enum in this same order, so a row added,
// removed or moved here needs the same change there. smoke() walks the list too, which puts a new
// row under the smoke check without further work.
std::vector<Subject> oneConnectionSubjects()
{
    return {
        {"raw ping-pong (refused reply)", "raw-pingpong", refusedCall()},
        {"TNonblockingServer (refused reply)", "thriftnb", refusedCall()},
        {"pelora, refused", "scripted", refusedCall()},
        {"pelora, routed to the scripted plug-in", "scripted", routedScripted()},
        {"pelora, routed get_preset_q_list (module's plug-in)", "real", routedPreset()},
    };
}

void oneConnection(const Options& o, Servers& servers, const Cpus& cpus, Report& report)
{
    // The order of subjects and placements carries meaning below: the enum names the subject
    // positions, and placement 0 is the co-pinned one.
    const std::vector<Subject> subjects = oneConnectionSubjects();
    const std::vector<Placement> placements = {cpus.coPinned, cpus.split};
    const auto series = measureRoundTrips(o, servers, subjects, placements, 1, report.figures);
    enum { Raw, Nb, Refused, Scripted, Preset };
    for (std::size_t p = 0; p < placements.size(); ++p) {
        report.figures.section("1 connection, " + placements[p].name + ": "
                                   + placements[p].describe(),
                               {"server and call", "calls/s", "p50", "p99", "server CPU/call"});
        roundTripRows(report.figures, subjects, series[p], false);
        const auto& s = series[p];
        // Co-pinned ratios become goals. The split ones go through the same lambda with the same
        // bounds but are recorded for information.
        const bool co = p == 0;
        auto add = [&](const std::string& name, const std::string& label,
                       const std::vector<double>& r, double bound, bool atMost) {
            const std::string full = name + ", 1 conn " + placements[p].name;
            if (co)
                report.goal(full, label, median(r), bound, atMost);
            else
                report.info(full, median(r), bound, atMost);
        };
        // The ratios put pelora on top, so latency has to stay at or below its bound and
        // throughput at or above. With a raw p50 of 10 us, the bound of 1.25 allows a refused p50
        // of up to 12.5 us.
        add("refused p50 / raw ping-pong", "refused p50\n/ raw", ratios(s[Refused].p50, s[Raw].p50),
            1.25, true);
        add("refused calls/s / TNonblockingServer", "refused calls/s\n/ TNonblocking",
            ratios(s[Refused].callsPerSecond, s[Nb].callsPerSecond), 1.3, false);
        add("routed (module's plug-in) p50 / raw ping-pong", "routed p50\n/ raw",
            ratios(s[Preset].p50, s[Raw].p50), 1.8, true);
        add("routed (module's plug-in) calls/s / TNonblockingServer",
            "routed calls/s\n/ TNonblocking",
            ratios(s[Preset].callsPerSecond, s[Nb].callsPerSecond), 1.0, false);
        // Recorded once, for the co-pinned pass, because the name spells out that placement.
        if (co)
            report.info("routed (scripted plug-in) p50 / raw ping-pong, 1 conn co-pinned",
                        median(ratios(s[Scripted].p50, s[Raw].p50)), 1.8, true);
    }
}

void sixteenConnections(const Options& o, Servers& servers, const Cpus& cpus, Report& report)
{
    // These positions are used as bare numbers further down: 0 is the epoll echo, 1
    // TNonblockingServer, 2 the refused call and 4 the module's plug-in. Inserting a row shifts
    // them and would silently change what the goals compare.
    const std::vector<Subject> subjects = {
        {"epoll echo (refused reply)", "raw-epoll", refusedCall()},
        {"TNonblockingServer (refused reply)", "thriftnb", refusedCall()},
        {"pelora, refused", "scripted", refusedCall()},
        {"pelora, routed to the scripted plug-in", "scripted", routedScripted()},
        {"pelora, routed get_preset_q_list (module's plug-in)", "real", routedPreset()},
    };
    const auto series = measureRoundTrips(o, servers, subjects, {cpus.wide}, 16, report.figures);
    report.figures.section(
        "16 connections: " + cpus.wide.describe(),
        {"server and call", "calls/s", "p50", "p99", "server CPU/call", "calls per server CPU-s"});
    roundTripRows(report.figures, subjects, series[0], true);
    const auto& s = series[0];
    // The server has two CPUs in this placement, so calls per second would partly show how well it
    // spreads over them. Dividing by server CPU seconds compares the cost of a call: 180,000
    // against the echo's 200,000 gives 0.9 and just meets the bound.
    report.goal("refused calls per CPU-s / epoll echo, 16 conns",
                "16 conns refused\ncalls/CPU-s / epoll",
                median(ratios(s[2].callsPerCpu, s[0].callsPerCpu)), 0.9, false);
    report.goal("routed (module's plug-in) calls per CPU-s / epoll echo, 16 conns",
                "16 conns routed\ncalls/CPU-s / epoll",
                median(ratios(s[4].callsPerCpu, s[0].callsPerCpu)), 0.4, false);
    report.info("refused calls/s / TNonblockingServer, 16 conns",
                median(ratios(s[2].callsPerSecond, s[1].callsPerSecond)), 1.3, false);
}

long fileSize(const std::string& path)
{
    // The struct keyword is required, as stat is also the name of the function called on the next
    // statement.
    struct stat st
    {
    };
    // A missing file counts as 0 bytes, the same as an empty one. smoke() and drawChart rely on
    // that to treat both as no output.
    return ::stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

void logging(const Options& o, Servers& servers, const Cpus& cpus, Report& report)
{
    // Two blocks of three in the order off, default, -v: rows 0 to 2 use the scripted plug-in and
    // rows 3 to 5 the module's own. The ratios below divide by the first row of their block, so
    // the plug-in is the same on both sides.
    const std::vector<Subject> subjects = {
        {"pelora, refused, logging off", "scripted", refusedCall()},
        {"pelora, refused, host's default logging", "scripted-log", refusedCall()},
        {"pelora, refused, -v (info lines on)", "scripted-verbose", refusedCall()},
        {"pelora, routed (module's plug-in), logging off", "real", routedPreset()},
        {"pelora, routed (module's plug-in), host's default logging", "real-log", routedPreset()},
        {"pelora, routed (module's plug-in), -v (info lines on)", "real-verbose", routedPreset()},
    };
    const std::vector<std::string> logged = {"scripted-log", "scripted-verbose", "real-log",
                                             "real-verbose"};
    // get starts the host if need be before its log is measured, so lines already written by then
    // are not charged to the calls that follow.
    std::vector<long> before;
    for (const std::string& key : logged)
        before.push_back(fileSize(servers.get(key).log));
    const auto series = measureRoundTrips(o, servers, subjects, {cpus.coPinned}, 1, report.figures);
    const auto& s = series[0];
    report.figures.section(
        "host's default logging (warnings only) and -v (info lines too), standard error a file, "
        "1 connection, "
            + cpus.coPinned.describe(),
        {"server and call", "calls/s", "p50", "p99", "server CPU/call"});
    roundTripRows(report.figures, subjects, s, false);
    auto callsMade = [&](const Series& x) {
        double calls = 0;
        for (double v : x.callsPerSecond)
            calls += v * o.window;
        return calls;
    };
    // Maps each entry of logged to its row in subjects. "scripted-log" is row 1,
    // "scripted-verbose" 2, "real-log" 4 and "real-verbose" 5, so both lists and this array have
    // to change together.
    const std::size_t rowOf[] = {1, 2, 4, 5};
    std::string written;
    for (std::size_t i = 0; i < logged.size(); ++i) {
        const double calls = callsMade(s[rowOf[i]]);
        // A host that is down or whose runs failed has no calls to divide by and is left out of
        // the note.
        if (calls <= 0)
            continue;
        written += (written.empty() ? "" : ", ") + subjects[rowOf[i]].label + " "
            + fixed(double(fileSize(servers.get(logged[i]).log) - before[i]) / calls, 0);
    }
    if (!written.empty())
        report.figures.notes.push_back("bytes written to standard error per call (warm-ups "
                                       "included): "
                                       + written);
    report.goal("refused calls/s, default logging / logging off, 1 conn co-pinned",
                "refused calls/s\nlogging / off",
                median(ratios(s[1].callsPerSecond, s[0].callsPerSecond)), 0.9, false);
    report.goal("routed calls/s, default logging / logging off, 1 conn co-pinned",
                "routed calls/s\nlogging / off",
                median(ratios(s[4].callsPerSecond, s[3].callsPerSecond)), 0.9, false);
    report.info("refused calls/s, -v / logging off, 1 conn co-pinned",
                median(ratios(s[2].callsPerSecond, s[0].callsPerSecond)), 0.9, false);
    report.info("routed calls/s, -v / logging off, 1 conn co-pinned",
                median(ratios(s[5].callsPerSecond, s[3].callsPerSecond)), 0.9, false);
}

// ---- streams ----------------------------------------------------------------------------

void streaming(const Options& o, Servers& servers, const Cpus& cpus, Report& report)
{
    // Comes from Servers and not from a constant here, because the raw stream server was given the
    // same number when it started.
    const int pieces = servers.streamPieces();
    Server& raw = servers.get("raw-stream");
    Server& host = servers.get("scripted");
    std::vector<double> rawFast, rawParsed, mine, mineCpu, rawCpu;
    std::string errors;
    // Mean frame size from the latest good run, not a median; it stays 0 when none succeeded.
    double mineFrame = 0, rawFrame = 0;
    // The stream functions take no CPU list, unlike RoundTripLoad and runManyStreams, so the
    // reading side is placed by pinning this thread.
    pinThisThread(cpus.stream.clients);
    for (int run = 0; run < o.runs; ++run) {
        if (raw.up) {
            pinProcess(raw.process.pid(), cpus.stream.server);
            // Reads the stream without looking into the messages, which makes this the upper
            // reference for the goal. The same server is then read again by the parsing reader,
            // and that difference shows what parsing costs the client.
            StreamRun r = runRawStream(raw.path, pieces, 20, &raw.process);
            if (r.ok) {
                rawFast.push_back(r.piecesPerSecond);
                rawCpu.push_back(r.serverCpuSeconds * 1e6 / r.pieces);
                rawFrame = r.meanFrameBytes;
            } else if (errors.empty()) {
                errors = "raw stream, non-parsing reader: " + r.error;
            }
            // answerPushes is false since the raw server's one-way stream expects no answers, and
            // no process is passed, so this reader's row has no CPU figure.
            r = runStream(raw.path, "s1", pieces, false, 20);
            if (r.ok)
                rawParsed.push_back(r.piecesPerSecond);
            else if (errors.empty())
                errors = "raw stream, parsing reader: " + r.error;
        }
        if (host.up) {
            pinProcess(host.process.pid(), cpus.stream.server);
            // Here each push is answered, so the rate includes a cost that the raw stream does not
            // have. That belongs to the comparison and is one reason the goal is below 1.
            const StreamRun r = runStream(host.path, "s1", pieces, true, 20, &host.process);
            if (r.ok) {
                mine.push_back(r.piecesPerSecond);
                // 0.25 CPU seconds for 100,000 pieces give 2.5 us per piece, exactly the bound of
                // the goal below.
                mineCpu.push_back(r.serverCpuSeconds * 1e6 / r.pieces);
                mineFrame = r.meanFrameBytes;
            } else if (errors.empty()) {
                errors = "pelora stream: " + r.error;
            }
        }
    }
    // Ends the pin set before the loop. On Linux a new thread inherits the affinity of its
    // creator, so leaving it in place would confine what later groups start from this thread.
    pinThisThread({});
    report.figures.section("streaming, " + std::to_string(pieces)
                               + " pieces, 1 connection: " + cpus.stream.describe(),
                           {"server and reader", "pieces/s", "server CPU/piece", "mean frame"});
    report.figures.add({"raw one-way stream, non-parsing reader", perSecond(median(rawFast)),
                        microseconds(median(rawCpu)), fixed(rawFrame, 1) + " B"});
    report.figures.add(
        {"raw one-way stream, parsing reader", perSecond(median(rawParsed)), "", ""});
    report.figures.add({"pelora, scripted plug-in's thread, parsing reader answering every push",
                        perSecond(median(mine)), microseconds(median(mineCpu)),
                        fixed(mineFrame, 1) + " B"});
    if (!raw.up)
        report.figures.notes.push_back("raw stream not measured: " + raw.why);
    if (!host.up)
        report.figures.notes.push_back("pelora stream not measured: " + host.why);
    if (!errors.empty())
        report.figures.notes.push_back(errors);
    // Measured against the non-parsing reader. The parsing raw reader appears in the table but
    // takes no part in a goal.
    report.goal("pieces/s / raw non-parsing one-way stream, pinned", "stream pieces/s\n/ raw",
                median(ratios(mine, rawFast)), 0.7, false);
    report.goal("server CPU per piece, pinned", "", median(mineCpu), 2.5, true, "us");
}

// Opens many streams at once against two hosts that differ in the number of plug-in workers, and
// records whether each client received its own pieces in order. It sets no goals. A full run moves
// 64 x 3 x 1000 = 192,000 pieces per repetition, a smoke run 8 x 2 x 100 = 1600.
void manyStreams(const Options& o, Servers& servers, const Cpus& cpus, Report& report)
{
    const int clients = o.smoke ? 8 : 64, requests = o.smoke ? 2 : 3, pieces = o.smoke ? 100 : 1000;
    report.figures.section("many streams, " + std::to_string(clients) + " connections x "
                               + std::to_string(requests) + " requests x " + std::to_string(pieces)
                               + " pieces at once: " + cpus.wide.describe(),
                           {"plug-in workers", "aggregate pieces/s", "server CPU/piece",
                            "every client got its own, in order"});
    for (const char* key : {"many", "scripted"}) {
        Server& s = servers.get(key);
        const std::string workers =
            std::string(key) == "many" ? "64 (one per stream)" : "1 (streams one after another)";
        if (!s.up) {
            report.figures.add({workers, "n/a", "", "not measured: " + s.why});
            continue;
        }
        pinProcess(s.process.pid(), cpus.wide.server);
        std::vector<double> rates, cpu;
        std::string error;
        // Between 1 and 3 whatever --runs says, so the default of 5 gives 3 here.
        const int runs = std::max(1, std::min(o.runs, 3));
        for (int run = 0; run < runs; ++run) {
            const StreamRun r = runManyStreams(s.path, clients, requests, pieces, 25,
                                               cpus.wide.clients, &s.process);
            // One failed repetition turns the row's last cell into NO, while the rates still come
            // from the repetitions that succeeded.
            if (r.ok) {
                rates.push_back(r.piecesPerSecond);
                cpu.push_back(r.serverCpuSeconds * 1e6 / double(r.pieces));
            } else if (error.empty()) {
                error = r.error + " (" + std::to_string(r.pieces) + " pieces received)";
            }
        }
        report.figures.add({workers, perSecond(median(rates)), microseconds(median(cpu)),
                            error.empty() ? "yes" : "NO: " + error});
        // smoke() does not print the table, so a failure has to reach it as a note with the prefix
        // it looks for.
        if (o.smoke && !error.empty())
            report.figures.notes.push_back("FAILED: many streams (" + workers + "): " + error);
    }
}

// ---- allocations ------------------------------------------------------------------------

// The count a libbench_malloccount.so in another process keeps in a shared file.
class MallocCounter
{
public:
    // Creates the file afresh and maps it read-only; the process being counted does the writing.
    // On failure m_count stays null and read() returns 0, which mallocs turns into a message. The
    // mapping stays valid after the descriptor is closed.
    explicit MallocCounter(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return;
        // O_TRUNC has emptied the file, and extending it fills it with zeros, so the count starts
        // at 0. Without the extension, reading the mapping would raise SIGBUS, as there would be
        // no file data behind it.
        if (::ftruncate(fd, 4096) == 0) {
            void* p = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
            if (p != MAP_FAILED)
                m_count = static_cast<const std::atomic<unsigned long>*>(p);
        }
        ::close(fd);
    }
    ~MallocCounter()
    {
        // munmap takes a plain void pointer, hence the const_cast. The length must equal the one
        // given to mmap.
        if (m_count)
            ::munmap(const_cast<std::atomic<unsigned long>*>(m_count), 4096);
    }
    unsigned long read() const { return m_count ? m_count->load() : 0; }

private:
    const std::atomic<unsigned long>* m_count = nullptr;
};

// Counts allocations in hosts of its own, started with the counting library preloaded, so the
// hosts in Servers are measured without that overhead. The count covers the whole process: it is
// read before and after a batch of calls and the difference is divided by the number of calls.
void mallocs(const Options& o, Report& report)
{
    const std::string shim = o.build + "/lib/libbench_malloccount.so";
    const long calls = o.smoke ? 200 : 20000, warm = o.smoke ? 50 : 2000;
    report.figures.section(
        "allocation calls in pelora-host (LD_PRELOAD counting shim, every thread of the process), "
            + std::to_string(calls) + " calls on 1 connection after " + std::to_string(warm),
        {"call", "allocations per call"});
    struct Case
    {
        std::string label;
        // Says which of the two hosts takes this case, the one with the module's plug-in or the
        // one with the scripted plug-in.
        bool real;
        CallKind call;
    };
    const std::vector<Case> cases = {
        {"refused (scripted plug-in)", false, refusedCall()},
        {"routed to the scripted plug-in", false, routedScripted()},
        {"routed get_preset_q_list (module's plug-in)", true, routedPreset()},
    };
    // Set by the case on the module's plug-in alone; it stays NaN, and the goal not measured, if
    // that case fails.
    double routed = std::nan("");
    for (bool real : {false, true}) {
        const std::string folder = real ? "h-real-mallocs" : "h-scripted-mallocs";
        const std::string counterPath = o.work + "/" + folder + ".count";
        // Constructed before the host starts, since it truncates the file that the host's process
        // is told to use; doing so later would disturb a count already under way. Being declared
        // ahead of s, it is also destroyed after it.
        MallocCounter counter(counterPath);
        Server s;
        HostOptions h;
        h.realPlugin = real;
        h.preload = shim;
        h.env = {"BENCH_MALLOC_COUNTER=" + counterPath};
        if (!fileExists(shim))
            s.why = "libbench_malloccount.so is not built";
        else
            startHost(o, s, folder, h);
        for (const Case& c : cases) {
            if (c.real != real)
                continue;
            // Starts out as the reason for a failed launch, so a host that is down shows it in the
            // row in place of a figure.
            std::string error = s.up ? "" : s.why;
            double perCall = std::nan("");
            // The warm-up calls are made before the first reading, which keeps allocations that
            // happen just once, such as filling caches, out of the average.
            if (s.up && makeCalls(s.path, c.call, warm, error)) {
                const unsigned long before = counter.read();
                if (makeCalls(s.path, c.call, calls, error)) {
                    // 1,200,000 allocations over 20,000 calls give 60 per call, the most the goal
                    // accepts.
                    perCall = double(counter.read() - before) / double(calls);
                    // After the warm-up a working counter cannot still be at 0, so a zero means
                    // that nothing was counted or that the file could not be mapped. Without this
                    // test the row would show a flattering 0.0.
                    if (before == 0)
                        error = "the counting shim did not count (is it loaded?)";
                }
            }
            report.figures.add({c.label, error.empty() ? fixed(perCall, 1) : "n/a: " + error});
            if (!error.empty() && o.smoke)
                report.figures.notes.push_back("FAILED: allocation count, " + c.label + ": "
                                               + error);
            if (c.real && error.empty())
                routed = perCall;
        }
        // Done on the scripted host because the stream request is made for its plug-in. The figure
        // spreads the cost of the whole request over the pieces, so setup is included but weighs
        // little.
        if (!real && s.up) {
            // Per piece of a stream, for information.
            const unsigned long before = counter.read();
            const int pieces = o.smoke ? 1000 : 20000;
            const StreamRun r = runStream(s.path, "m1", pieces, true, 20);
            report.figures.add(
                {"per piece of a " + std::to_string(pieces) + "-piece stream (scripted plug-in)",
                 r.ok ? fixed(double(counter.read() - before) / pieces, 1) : "n/a: " + r.error});
        }
        s.process.stop();
    }
    report.goal("allocations per routed call (module's plug-in)", "", routed, 60, true, "/call");
}

// ---- memory -----------------------------------------------------------------------------

void soak(const Options& o, Report& report)
{
    // runSoak gets a work directory of its own and returns memory sizes, which are set against the
    // size after the first 10^4 calls. That leaves out growth during startup and shows whether
    // memory keeps rising under load.
    SoakOptions options;
    options.build = o.build;
    options.work = o.work + "/h-soak";
    options.calls = o.smoke ? 2000 : o.soakCalls;
    options.seconds = o.smoke ? 30 : 120;
    const SoakResult r = runSoak(options);
    report.figures.section("memory: " + std::to_string(options.calls) + " " + r.what + " from "
                               + std::to_string(options.clients) + " connections",
                           {"pelora-host RSS", "KiB", "/ after 10^4 calls"});
    // With an early size of 20,000 KiB, an end size of 21,000 prints as 1.050x. An early size of 0
    // means there was no such sample, and the ratio prints as n/a.
    auto ratioText = [&](long v) {
        return r.earlyRss > 0 ? fixed(double(v) / double(r.earlyRss), 3) + "x" : "n/a";
    };
    report.figures.add({"at start", std::to_string(r.startRss), ratioText(r.startRss)});
    report.figures.add({"after 10^4 calls", std::to_string(r.earlyRss), "1.000x"});
    report.figures.add({"at the end", std::to_string(r.endRss), ratioText(r.endRss)});
    report.figures.add({"peak (VmHWM)", std::to_string(r.peakRss), ratioText(r.peakRss)});
    if (!r.ok)
        report.figures.notes.push_back((o.smoke ? "FAILED: soak: " : "soak: ") + r.error);
    else
        report.figures.notes.push_back("soak: " + std::to_string(r.done) + " calls in "
                                       + fixed(r.seconds, 1) + " s");
    // NaN unless the whole soak succeeded, so a soak cut short is listed as not measured and
    // cannot meet the memory goals with a partial result.
    const double peak =
        r.ok && r.earlyRss > 0 ? double(r.peakRss) / double(r.earlyRss) : std::nan("");
    const double end =
        r.ok && r.earlyRss > 0 ? double(r.endRss) / double(r.earlyRss) : std::nan("");
    report.goal("RSS at the end / after 10^4 routed calls (>= 0.9x too)",
                "RSS at the end\n/ after 10^4", end, 1.1, true);
    report.goal("peak RSS / after 10^4 routed calls", "peak RSS\n/ after 10^4", peak, 1.1, true);
}

// ---- in process and wire ----------------------------------------------------------------

std::map<std::string, double> readKeyValues(const std::string& path)
{
    // Reads one key and one number per line, for example "refused_ns_sink 1500". Lines that do not
    // fit are skipped and a repeated key keeps its last value. A missing file yields an empty map,
    // which callers show as n/a.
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

// Runs a separate program that loads the library itself and leaves its figures in a text file.
// That file is deleted first, so results from an earlier run cannot be read as new. Runtime, data
// and config directories point into the work directory, away from those of the user.
void inProcess(const Options& o, Report& report)
{
    report.figures.section("in process: libpelora.so loaded with QLibrary, scripted plug-in",
                           {"figure", "value"});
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
        makePrivateDir(o.work + "/run-inprocess");
        ChildProcess child;
        child.start(
            {exe, lib, out},
            {"XDG_RUNTIME_DIR=" + o.work + "/run-inprocess", "XDG_DATA_HOME=" + o.work + "/data",
             "XDG_CONFIG_HOME=" + o.work + "/config",
             "MIRVANE_CONFIG=", "PELORA_ADDONS_BASE=" + o.build + "/tests/plugins/scripted"},
            o.work + "/inprocess.log");
        // Polls for at most 600 x 100 ms, about a minute, and then calls stop, so a hanging
        // program cannot hold up the run.
        for (int i = 0; i < 600 && child.running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int status = child.stop();
        if (status != 0 && status != -1)
            why = "bench_inprocess failed (see " + o.work + "/inprocess.log)";
    }
    std::map<std::string, double> v = readKeyValues(out);
    // Tests for the key before using it, because v[key] would insert a zero for a missing one and
    // the table would show 0 ns.
    auto ns = [&](const char* key) {
        return v.count(key) ? fixed(v[key], 0) + " ns" : std::string("n/a");
    };
    report.figures.add({"refused request, logging on (a discarding sink)", ns("refused_ns_sink")});
    report.figures.add(
        {"refused request, logging on (a discarding Qt handler)", ns("refused_ns_handler")});
    report.figures.add({"refused request, no sink, categories off", ns("refused_ns_quiet")});
    report.figures.add({"pieces plug-in thread -> requester thread",
                        v.count("pieces_per_s") ? perSecond(v["pieces_per_s"]) : "n/a"});
    report.figures.add({"all pieces once and in order",
                        v.count("pieces_ok") ? (v["pieces_ok"] > 0 ? "yes" : "NO") : "n/a"});
    if (!why.empty())
        report.figures.notes.push_back("in process: " + why);
    // Nanoseconds become microseconds, so 1500 is 1.5 us against the bound of 2.0. Without the
    // figure the goal is left out of the list altogether, not shown as not measured.
    if (v.count("refused_ns_sink"))
        report.goal("in process: refused request with a discarding sink", "",
                    v["refused_ns_sink"] / 1000, 2.0, true, "us");
}

// Runs the Google Benchmark program and takes its figures from the JSON file it writes, not from
// its console text. As with the in-process program, the old file is removed first and the wait is
// bounded. The rows are for information and no goal depends on them.
void wire(const Options& o, Report& report)
{
    report.figures.section("wire (Google Benchmark, median of 3 repetitions)",
                           {"benchmark", "time", "throughput"});
    const std::string exe = o.build + "/bin/bench_wire";
    const std::string out = o.work + "/wire.json";
    ::unlink(out.c_str());
    if (!fileExists(exe)) {
        report.figures.notes.push_back("wire: bench_wire is not built");
        return;
    }
    ChildProcess child;
    child.start({exe, "--benchmark_out=" + out, "--benchmark_out_format=json",
                 "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                 "--benchmark_min_time=0.1"},
                {}, o.work + "/wire.log");
    for (int i = 0; i < 600 && child.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    child.stop();
    QFile file(QString::fromStdString(out));
    if (!file.open(QIODevice::ReadOnly)) {
        report.figures.notes.push_back("wire: no results (see " + o.work + "/wire.log)");
        return;
    }
    // Each step of this chain gives an empty value when the one before it failed, so broken JSON
    // ends in an empty array and a section without rows.
    const QJsonArray benchmarks =
        QJsonDocument::fromJson(file.readAll()).object().value("benchmarks").toArray();
    for (const QJsonValue& entry : benchmarks) {
        const QJsonObject b = entry.toObject();
        // With repetitions reported as aggregates, each benchmark has several entries, such as
        // mean, median and standard deviation. Without this filter it would appear once for each
        // of them.
        if (b.value("aggregate_name").toString() != "median")
            continue;
        double t = b.value("real_time").toDouble();
        const QString unit = b.value("time_unit").toString();
        // Brings the time to nanoseconds. A value already in "ns" is left as it is.
        if (unit == "us")
            t *= 1e3;
        else if (unit == "ms")
            t *= 1e6;
        // From 10,000 ns the value is shown in microseconds: 12,345 gives "12.3 us", while 9,999
        // stays "9999 ns".
        const std::string value = t >= 10000 ? fixed(t / 1000, 1) + " us" : fixed(t, 0) + " ns";
        const double bytes = b.value("bytes_per_second").toDouble();
        report.figures.add({b.value("run_name").toString().toStdString(), value,
                            bytes > 0 ? fixed(bytes / (1 << 20), 0) + " MiB/s" : ""});
    }
}

// ---- smoke ------------------------------------------------------------------------------

// Every server and every kind of call once, answers checked, nothing timed.
int smoke(const Options& o)
{
    Servers servers(o);
    int failures = 0;
    // why is a reference, which matters in the calls below: makeCalls fills error while the
    // arguments are being evaluated, and the text is read only inside the body. Passed by value,
    // it could be copied before makeCalls had set it.
    auto check = [&](const std::string& what, bool ok, const std::string& why) {
        std::printf("%-60s %s\n", what.c_str(), ok ? "ok" : ("FAILED: " + why).c_str());
        failures += ok ? 0 : 1;
    };
    for (const Subject& s : oneConnectionSubjects()) {
        Server& server = servers.get(s.server);
        std::string error = server.up ? "" : server.why;
        check(s.label, server.up && makeCalls(server.path, s.call, 20, error), error);
    }
    // The keys that oneConnectionSubjects does not cover and that answer plain calls. "raw-stream"
    // and "many" have checks of their own further down.
    for (const char* key :
         {"raw-epoll", "scripted-log", "real-log", "scripted-verbose", "real-verbose"}) {
        Server& server = servers.get(key);
        const std::string name(key);
        const CallKind call =
            name == "real-log" || name == "real-verbose" ? routedPreset() : refusedCall();
        std::string error = server.up ? "" : server.why;
        check(server.name + ", " + call.name, server.up && makeCalls(server.path, call, 20, error),
              error);
    }
    Server& logged = servers.get("scripted-log");
    check("default logging writes lines to the host's standard error", fileSize(logged.log) > 0,
          logged.log + " is empty");
    // 20 calls with their info lines are far more than the one line a quiet host writes.
    Server& verbose = servers.get("scripted-verbose");
    // Both hosts have answered the same 20 refused calls by now, so the difference in log size
    // comes from -v. The 1000 bytes of margin keep a small variation from passing as info lines.
    check("-v writes the info lines too", fileSize(verbose.log) > fileSize(logged.log) + 1000,
          verbose.log + " is not longer than " + logged.log);
    {
        Server& raw = servers.get("raw-stream");
        // The default StreamRun has ok false, so a server that is down fails the check, with its
        // own reason in place of a stream error.
        const StreamRun r =
            raw.up ? runRawStream(raw.path, servers.streamPieces(), 20) : StreamRun{};
        check("raw one-way stream, non-parsing reader", r.ok, raw.up ? r.error : raw.why);
        Server& host = servers.get("scripted");
        const StreamRun p =
            host.up ? runStream(host.path, "s1", servers.streamPieces(), true, 20) : StreamRun{};
        check("pelora stream, every piece checked", p.ok, host.up ? p.error : host.why);
    }
    // A throwaway Report: its tables are never printed here. The groups that follow are the ones
    // of the full run, which shrink their load when o.smoke is set, and the notes are how their
    // failures get back.
    Report report;
    manyStreams(o, servers, chooseCpus(o), report);
    // The shared servers are finished with at this point; mallocs and soak bring up hosts of their
    // own.
    servers.stopAll();
    mallocs(o, report);
    soak(o, report);
    for (const std::string& note : report.figures.notes) {
        // Only notes with this exact beginning count as failures, so a group has to use it for
        // whatever should fail the smoke run.
        if (note.compare(0, 7, "FAILED:") == 0) {
            std::printf("%s\n", note.c_str());
            ++failures;
        }
    }
    check("many streams, allocation count, memory soak", failures == 0, "see above");
    std::printf("smoke: %s\n", failures ? "FAILED" : "ok");
    // The exit status of the program in smoke mode, which lets a build or test script notice a
    // failure.
    return failures ? 1 : 0;
}

// ---- chart ------------------------------------------------------------------------------

// Writes the goals drawn on the chart as a table and draws it with gnuplot, when there is one.
std::string drawChart(const Options& o, const Report& report, const std::string& title)
{
    const std::string data = o.work + "/goals.tsv";
    const std::string script = o.work + "/chart.gp";
    std::ofstream out(data);
    // The tic labels go into the script: gnuplot reads "\n" in a double-quoted string as a
    // line break, not in a data file.
    std::string tics;
    // The bar's position on the x axis. It grows only for goals that are drawn, so the tic labels
    // and the data rows stay aligned when goals are skipped.
    int index = 0;
    for (const Goal& g : report.goals) {
        if (!g.chart || !g.isGoal || !g.measured())
            continue;
        std::string label;
        // Makes the label fit a double-quoted gnuplot string: a line break becomes a backslash and
        // an n, and a double quote becomes a single one. "refused p50 / raw" with its bound ends
        // in a separate line reading (<= 1.25).
        for (char c : g.label + "\n(" + (g.atMost ? "<= " : ">= ") + fixed(g.bound, 2) + ")")
            label += c == '\n' ? std::string("\\n")
                : c == '"'     ? std::string("'")
                               : std::string(1, c);
        tics +=
            std::string(tics.empty() ? "" : ", ") + "\"" + label + "\" " + std::to_string(index);
        // Columns are position, value, bound and a 1 or 0 for met; the plot command refers to them
        // by number. index moves on here, after the tic label has used it.
        out << index++ << '\t' << g.value << '\t' << g.bound << '\t' << (g.met() ? 1 : 0) << '\n';
    }
    // Closed so that the data is on disk before gnuplot, a separate process, reads it. The script
    // is closed ahead of the launch for the same reason.
    out.close();
    if (index == 0)
        return "chart: no goal was measured";
    const char* gnuplot = "/usr/bin/gnuplot";
    if (!fileExists(gnuplot))
        return "chart: gnuplot is not installed (bench/run installs gnuplot-nox); data in " + data;
    std::ofstream gp(script);
    // Bars are 0.6 wide, and the goal line starts 0.4 left of the centre and runs 0.8, so it
    // sticks out 0.1 on each side. The x range ends at index - 0.4, which leaves the last bar the
    // same 0.6 that the first has: with 8 bars the last is at 7 and the range ends at 7.6.
    gp << "set terminal svg size 1200,560 dynamic font 'sans,11' background rgb 'white'\n"
       << "set output '" << o.chart << "'\n"
       << "set title \"" << title
       << "\\nbar: measured ratio (green met, red not met); black line: the goal\" noenhanced\n"
       << "set datafile separator '\\t'\n"
       << "set style fill solid 0.75 border -1\n"
       << "set boxwidth 0.6\n"
       << "set xtics (" << tics << ") noenhanced font 'sans,9'\n"
       << "set bmargin 6\n"
       << "set ylabel 'ratio'\nset yrange [0:*]\nset xrange [-0.6:" << index - 0.4 << "]\n"
       << "set grid ytics\nset key off\n"
       << "plot '" << data
       << "' using 1:2:($4 > 0.5 ? 0x3c8d2f : 0xc0392b) with boxes lc rgb variable, \\\n"
       << "     '' using ($1-0.4):3:(0.8):(0) with vectors nohead lw 3 lc rgb 'black', \\\n"
       << "     '' using 1:2:(sprintf('%.2f', $2)) with labels offset 0,0.8 font 'sans,9'\n";
    gp.close();
    ChildProcess child;
    if (!child.start({gnuplot, script}, {}, o.work + "/chart.log"))
        return "chart: gnuplot did not start";
    // At most 200 x 50 ms, about 10 seconds.
    for (int i = 0; i < 200 && child.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int status = child.stop();
    // Besides the exit status, an empty or missing chart and anything at all in the log count as
    // failure, since gnuplot can complain and still exit normally.
    if ((status != 0 && status != -1) || fileSize(o.chart) == 0
        || fileSize(o.work + "/chart.log") > 0)
        return "chart: gnuplot failed (see " + o.work + "/chart.log)";
    return "chart: " + o.chart;
}

} // namespace

// Reads the options, runs the chosen groups in a fixed order and writes the report. The groups on
// shared servers come first and those with processes of their own after stopAll, so idle servers
// do not run beside the later measurements. Nothing is printed until the end, when the same text
// goes to standard output and table.txt.
int main(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string key = argv[i];
        // The one option without a value, so it is handled before the next argument is consumed.
        if (key == "--smoke") {
            o.smoke = true;
            continue;
        }
        // An option at the very end with no value ends the parsing without a message. An unknown
        // option is skipped together with the argument after it.
        if (i + 1 >= argc)
            break;
        const std::string value = argv[++i];
        if (key == "--build")
            o.build = value;
        else if (key == "--work")
            o.work = value;
        else if (key == "--chart")
            o.chart = value;
        else if (key == "--runs")
            o.runs = std::max(1, std::atoi(value.c_str()));
        else if (key == "--window")
            o.window = std::max(0.1, std::atof(value.c_str()));
        else if (key == "--soak-calls")
            o.soakCalls = std::max(20000L, std::atol(value.c_str()));
        else if (key == "--only" || key == "--cpus") {
            std::stringstream list(value);
            std::string item;
            // Splits at commas, so --only rt1,rt16 adds two groups. Repeating the option adds to
            // the list and does not replace it.
            while (std::getline(list, item, ',')) {
                if (key == "--only")
                    o.only.insert(item);
                else
                    o.cpus.push_back(std::atoi(item.c_str()));
            }
        }
    }
    if (o.build.empty()) {
        std::fprintf(stderr,
                     "usage: %s --build DIR [--work DIR] [--runs N] [--window S] [--only "
                     "GROUP,...] [--cpus A,B,...]\n"
                     "       [--chart FILE.svg] [--soak-calls N] [--smoke]\n",
                     argv[0]);
        return 2;
    }
    allowedCpus(); // the process's own mask, before any thread is pinned
    o.build = absolutePath(o.build);
    if (o.work.empty())
        o.work = o.build + (o.smoke ? "/benchsmoke" : "/benchrun");
    o.work = absolutePath(o.work);
    o.chart = absolutePath(o.chart.empty() ? o.work + "/chart.svg" : o.chart);
    // The work directory comes first, since the socket directory lies inside it.
    for (const std::string& dir : {o.work, o.work + "/sock"})
        makePrivateDir(dir);

    // Returns before the groups are selected, so --only has no effect on a smoke run.
    if (o.smoke)
        return smoke(o);

    const auto started = std::chrono::steady_clock::now();
    const Cpus cpus = chooseCpus(o);
    Servers servers(o);
    Report report;
    std::string timings;
    // Skips a group that was not asked for and otherwise notes how long it took. The bodies
    // capture by reference and run at once, so they add to the same report one after another.
    auto timed = [&](const char* group, const std::function<void()>& body) {
        if (!o.wants(group))
            return;
        const auto t0 = std::chrono::steady_clock::now();
        body();
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        timings += std::string(timings.empty() ? "" : ", ") + group + " " + fixed(took, 0) + " s";
    };
    timed("rt1", [&] { oneConnection(o, servers, cpus, report); });
    timed("rt16", [&] { sixteenConnections(o, servers, cpus, report); });
    timed("logging", [&] { logging(o, servers, cpus, report); });
    timed("stream", [&] { streaming(o, servers, cpus, report); });
    timed("many", [&] { manyStreams(o, servers, cpus, report); });
    // Without this the hosts and raw servers would stay alive during the groups below. None of
    // those takes a server from this object.
    servers.stopAll();
    timed("mallocs", [&] { mallocs(o, report); });
    timed("soak", [&] { soak(o, report); });
    timed("inprocess", [&] { inProcess(o, report); });
    timed("wire", [&] { wire(o, report); });
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::string text;
    text += "Pelora benchmarks on " + machineDescription() + "\n";
    text += std::to_string(o.runs) + " interleaved run(s) per figure, " + fixed(o.window, 1)
        + " s windows after " + fixed(o.warmup, 1)
        + " s warm-ups, AF_UNIX sockets only; figures are medians of the runs, "
          "goals medians of the per-run ratios\n";
    text += "CPUs (the least busy when the run began, unless --cpus): co-pinned "
        + cpus.coPinned.describe() + "; split " + cpus.split.describe() + "; 16 connections "
        + cpus.wide.describe() + "\n";
    text += "Server CPU: the server process's CPU-time clock over the window (every thread, ended "
            "ones included).\n";
    text += "Logging off: QT_LOGGING_RULES=pelora.*=false; the host's default: QT_LOGGING_RULES "
            "not set, its own rules (warnings only) to standard error (a file); -v: info lines "
            "too.\n";
    text += report.figures.text();
    text += "\n" + report.goalText();
    text += "\ntime per group: " + timings + "; total " + fixed(elapsed, 0) + " s\n";
    // drawChart reports trouble in its returned text and does not stop the run, so the figures are
    // printed even without gnuplot.
    const std::string chart = drawChart(o, report,
                                        "Pelora bench/run: " + machineDescription() + ", "
                                            + std::to_string(o.runs) + " interleaved runs");
    text += chart + "\n";
    std::fputs(text.c_str(), stdout);
    std::ofstream(o.work + "/table.txt") << text;
    // A missed goal or a server that did not start shows in the text only. Scripts that need a
    // failing status have to use --smoke or read the table.
    return 0;
}
