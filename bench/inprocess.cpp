// bench_inprocess: the in-process road, measured in a fresh process that loads libpelora.so
// with QLibrary and resolves "request", as a host does.
//
//   bench_inprocess LIBPELORA OUTFILE
//
// Writes "key value" lines to OUTFILE:
//   refused_ns_sink     a refused request (unknown action) answered on the caller's thread, ns
//                       per call, with a KxLoggerLite sink installed that discards every line
//                       (so every log line is formatted and delivered: logging on)
//   refused_ns_handler  the same with no sink and the "pelora.*" categories on, lines going to
//                       a Qt message handler that discards them
//   refused_ns_quiet    the same with no sink and the categories off (nobody listens)
//   pieces_per_s        100,000 pieces produced on the plug-in's thread and delivered to the
//                       requester's (main) thread through its event loop, nobody listening
//   pieces_ok           1 when every piece arrived once, in order, the last one flagged final
// Each figure is the median of several rounds. The plug-in is the scripted test plug-in
// (PELORA_ADDONS_BASE). Every loop is bounded in count and time.

#include "kxloggerlite.h"
#include "pelora.h"

#include <QCoreApplication>
#include <QLibrary>
#include <QLoggingCategory>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void discardMessage(QtMsgType, const QMessageLogContext&, const QString&)
{
}

// ns per refused call, or a negative number when a result did not arrive on the caller's
// thread before request returned.
double refusedRound(PeloraRequestFn request, int calls)
{
    kpelora::KPeloraPushArg arg;
    arg.action = QStringLiteral("bench_unknown_action");
    arg.argMap.insert(QStringLiteral("taskId"), QStringLiteral("ip"));
    long results = 0;
    bool refusedOnly = true;
    const kpelora::ResultCallback callback = [&](const kpelora::KPeloraIpcResult& result) {
        ++results;
        refusedOnly = refusedOnly && result.state == kpelora::StateRefused;
    };
    const auto start = Clock::now();
    const auto bound = start + std::chrono::seconds(5);
    int done = 0;
    for (; done < calls; ++done) {
        if (!request(arg, callback))
            return -1;
        if ((done & 1023) == 0 && Clock::now() > bound)
            break;
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    if (results != done || !refusedOnly)
        return -1;
    return ns / done;
}

double refused(PeloraRequestFn request)
{
    refusedRound(request, 20000);
    std::vector<double> rounds;
    for (int i = 0; i < 5; ++i) {
        const double ns = refusedRound(request, 200000);
        if (ns < 0)
            return -1;
        rounds.push_back(ns);
    }
    return median(rounds);
}

// Pieces per second for one request answered with pieces pieces; 0 when they did not all
// arrive in order within the bound.
double piecesRound(PeloraRequestFn request, int pieces, const QString& taskId, bool& ordered)
{
    kpelora::KPeloraPushArg arg;
    arg.action = QStringLiteral("send_completion_msg");
    arg.argMap.insert(QStringLiteral("taskId"), taskId);
    arg.argMap.insert(QStringLiteral("data"), QStringLiteral("{\"pieces\":%1}").arg(pieces));
    long expected = 0;
    bool good = true;
    bool finished = false;
    Clock::time_point end;
    const QString seqKey = QStringLiteral("\"seq\":");
    const kpelora::ResultCallback callback = [&](const kpelora::KPeloraIpcResult& result) {
        const QString data = result.resultMap.value(QStringLiteral("data")).toString();
        const int at = data.indexOf(seqKey);
        long seq = -1;
        if (at >= 0) {
            seq = 0;
            for (int i = at + seqKey.size(); i < data.size() && data.at(i).isDigit(); ++i)
                seq = seq * 10 + data.at(i).digitValue();
        }
        good = good && result.state == kpelora::StatePiece && seq == expected
            && result.resultMap.value(QStringLiteral("taskId")).toString() == taskId;
        ++expected;
        if (result.resultMap.value(QStringLiteral("msg_finished")).toBool()) {
            finished = true;
            end = Clock::now();
            QCoreApplication::quit();
        }
    };
    QTimer bound;
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    bound.start(20000);
    const auto start = Clock::now();
    if (!request(arg, callback))
        return 0;
    QCoreApplication::exec();
    ordered = ordered && good && finished && expected == pieces;
    if (!finished)
        return 0;
    return pieces / std::chrono::duration<double>(end - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s LIBPELORA OUTFILE\n", argv[0]);
        return 2;
    }
    QLibrary module(QString::fromLocal8Bit(argv[1]));
    if (!module.load()) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[1], qPrintable(module.errorString()));
        return 1;
    }
    const auto request = reinterpret_cast<PeloraRequestFn>(module.resolve("request"));
    if (!request) {
        std::fprintf(stderr, "%s has no export \"request\"\n", argv[1]);
        return 1;
    }
    std::ofstream out(argv[2]);

    KxLoggerLite::setSink([](const std::wstring&, const std::wstring&) {});
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=false"));
    out << "refused_ns_sink " << refused(request) << std::endl;

    KxLoggerLite::setSink({});
    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=true"));
    const QtMessageHandler previous = qInstallMessageHandler(discardMessage);
    out << "refused_ns_handler " << refused(request) << std::endl;
    qInstallMessageHandler(previous);

    QLoggingCategory::setFilterRules(QStringLiteral("pelora.*=false"));
    out << "refused_ns_quiet " << refused(request) << std::endl;

    constexpr int pieces = 100000;
    bool ordered = true;
    std::vector<double> rates;
    for (int i = 0; i < 3; ++i)
        rates.push_back(piecesRound(request, pieces, QStringLiteral("ip%1").arg(i), ordered));
    out << "pieces_per_s " << median(rates) << std::endl;
    out << "pieces_ok " << (ordered ? 1 : 0) << std::endl;
    return 0;
}
