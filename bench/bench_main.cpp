/*
 * Runs the registered benchmarks and sets each "kyt" run beside the baselines of the same case.
 * main takes the aggregates-only flag out of the arguments, lets the library parse the rest and
 * passes it a RatioReporter. ReportRuns forwards results to the console and files their times in
 * sides_ by case and side, using SplitName. Once the runs are over, Finalize has Rows turn sides_
 * into medians and ratios, prints them as a table and writes the same rows as JSON. Times are held
 * in nanoseconds throughout, so the two sides may report in different units.
 */
#include "ratio_reporter.h"
#include "session_viewer.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>

namespace {

// Nanoseconds per iteration of a run, whatever unit the benchmark reports in.
double Nanoseconds(const benchmark::BenchmarkReporter::Run& run)
{
    // The multiplier is the number of units in a second, 1e3 for milliseconds, so 2.5 ms becomes
    // 2.5 * 1e9 / 1e3 = 2,500,000 ns.
    return run.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(run.time_unit);
}

// Picks the largest unit, up to seconds, that keeps the value at 1 or more, and prints three
// significant digits: 1,234,567 ns gives "1.23 ms".
std::string Duration(double ns)
{
    char text[32];
    if (ns >= 1e9)
        std::snprintf(text, sizeof text, "%.3g s", ns / 1e9);
    else if (ns >= 1e6)
        std::snprintf(text, sizeof text, "%.3g ms", ns / 1e6);
    else if (ns >= 1e3)
        std::snprintf(text, sizeof text, "%.3g us", ns / 1e3);
    else
        std::snprintf(text, sizeof text, "%.3g ns", ns);
    return text;
}

std::string JsonString(const std::string& text)
{
    std::string out = "\"";
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
    // the c < 0x20 test. As it is, UTF-8 text goes through unchanged.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string JsonNumber(double v)
{
    // JSON has no notation for infinity or NaN, so those become null.
    if (!std::isfinite(v))
        return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", v);
    return text;
}

// Where the JSON table goes: KYT_BENCH_RATIOS when set (empty: nowhere), else
// ratios.json in the folder of the running binary, whatever the working folder.
std::string RatiosPath()
{
    if (const char* path = std::getenv("KYT_BENCH_RATIOS"))
        return path;
    char exe[4096];
    // readlink does not terminate the text, so the length it returns is what bounds the string
    // below. On failure the table goes to the working folder instead.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return "ratios.json";
    std::string path(exe, static_cast<size_t>(n));
    const auto slash = path.rfind('/');
    return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/ratios.json";
}

bool IsSide(const std::string& part)
{
    // "baseline_" is 9 characters long, so the size test demands a name after the underscore:
    // "baseline_x" is a side, "baseline_" is not.
    return part == "kyt" || part == "baseline" || (part.rfind("baseline_", 0) == 0 && part.size() > 9);
}

} // namespace

// Splits the name at its slashes, takes out the part that names the side and joins the others
// again as the case. "A/kyt/iterations:3" gives side "kyt" and case "A/iterations:3", so two sides
// pair up only if their remaining parts are identical. Returns false, with both outputs untouched,
// when no part names a side.
bool RatioReporter::SplitName(const std::string& name, std::string* caseName, std::string* side)
{
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    size_t found = parts.size();
    // The loop runs to the end, so the last matching part wins if several match.
    for (size_t i = 1; i < parts.size(); ++i) // the first part is the case itself
        if (IsSide(parts[i]))
            found = i;
    if (found == parts.size())
        return false;
    *side = parts[found];
    caseName->clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i == found)
            continue;
        if (!caseName->empty())
            *caseName += '/';
        *caseName += parts[i];
    }
    return true;
}

// Takes its argument by value because it sorts it. An even count averages the two middle values:
// 3, 1, 2, 10 sorts to 1, 2, 3, 10 and gives 2.5. No values give 0.
double RatioReporter::Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    if (aggregatesOnly_) {
        // As the library would show them with --benchmark_report_aggregates_only: the
        // aggregates, or the runs themselves when there is a single repetition.
        std::vector<Run> shown;
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1 || run.error_occurred)
                shown.push_back(run);
        if (!shown.empty())
            ConsoleReporter::ReportRuns(shown);
    } else {
        ConsoleReporter::ReportRuns(runs);
    }
    // Goes through runs rather than shown, so repetitions hidden from the console still count
    // towards the ratios.
    for (const auto& run : runs) {
        if (run.error_occurred)
            continue;
        std::string name, side;
        if (!SplitName(run.run_name.str(), &name, &side))
            continue;
        // The entry is created even for an aggregate such as the mean, which stores nothing in it.
        // Rows passes over a side that has neither repetitions nor a median.
        Side& times = sides_[name][side];
        if (run.run_type == Run::RT_Iteration)
            times.repetitions[run.repetition_index] = Nanoseconds(run);
        else if (run.aggregate_name == "median")
            times.medianAggregate = Nanoseconds(run);
    }
}

std::vector<RatioReporter::Row> RatioReporter::Rows() const
{
    // A side's median and the count behind it: the repetitions when they were
    // reported, else the median aggregate.
    auto medianOf = [](const Side& side, double* ns, size_t* count) {
        if (!side.repetitions.empty()) {
            std::vector<double> values;
            for (const auto& [index, value] : side.repetitions)
                values.push_back(value);
            *ns = Median(values);
            *count = values.size();
            return true;
        }
        if (side.medianAggregate) {
            *ns = *side.medianAggregate;
            *count = 0;
            // A count of 0 marks a median that came ready-made from the library.
            return true;
        }
        return false;
    };

    std::vector<Row> rows;
    for (const auto& [name, sides] : sides_) {
        const auto kyt = sides.find("kyt");
        if (kyt == sides.end())
            continue;
        // One row per baseline: a case with "kyt", "baseline" and "baseline_x" gives two.
        for (const auto& [sideName, base] : sides) {
            if (sideName == "kyt")
                continue;
            Row row;
            row.name = name;
            row.baseline = sideName;
            // The last test keeps the division below from having a zero divisor.
            if (!medianOf(kyt->second, &row.kytNs, &row.kytRepetitions) ||
                !medianOf(base, &row.baselineNs, &row.baselineRepetitions) || row.baselineNs <= 0)
                continue;
            row.ratio = row.kytNs / row.baselineNs;
            // Repetition i of ours against repetition i of the baseline.
            if (kyt->second.repetitions.size() > 1 && base.repetitions.size() > 1) {
                for (const auto& [index, ours] : kyt->second.repetitions) {
                    // Pairs by repetition index, and an index missing on either side is left out.
                    // With ours at 100 and 120 ns and the baseline at 200 and 200, the ratio of
                    // medians is 0.55 and the spread runs from 0.50 to 0.60.
                    const auto theirs = base.repetitions.find(index);
                    if (theirs == base.repetitions.end() || theirs->second <= 0)
                        continue;
                    const double ratio = ours / theirs->second;
                    row.low = row.low ? std::min(*row.low, ratio) : ratio;
                    row.high = row.high ? std::max(*row.high, ratio) : ratio;
                }
            }
            rows.push_back(row);
        }
    }
    return rows;
}

std::string RatioReporter::ToJson(const std::vector<Row>& rows)
{
    // Stays an empty string in the JSON if the time cannot be converted.
    char date[32] = "";
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    if (gmtime_r(&now, &utc))
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &utc);

    std::ostringstream out;
    out << "{\n  \"date\": " << JsonString(date) << ",\n  \"ratios\": [";
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        out << (i ? ",\n" : "\n") << "    {\"case\": " << JsonString(r.name)
            << ", \"baseline\": " << JsonString(r.baseline) << ", \"kyt_ns\": " << JsonNumber(r.kytNs)
            << ", \"baseline_ns\": " << JsonNumber(r.baselineNs) << ", \"ratio\": " << JsonNumber(r.ratio)
            << ", \"ratio_min\": " << (r.low ? JsonNumber(*r.low) : "null")
            << ", \"ratio_max\": " << (r.high ? JsonNumber(*r.high) : "null")
            << ", \"kyt_repetitions\": " << r.kytRepetitions << ", \"baseline_repetitions\": " << r.baselineRepetitions
            << "}";
    }
    // Without rows the array closes on the same line, as "[]".
    out << (rows.empty() ? "]\n}\n" : "\n  ]\n}\n");
    return out.str();
}

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    const std::vector<Row> rows = Rows();
    std::printf("\nMedian time per iteration, ours against each baseline (ratio < 1: ours is faster)\n");
    std::printf("%-36s %-16s %10s %10s %8s %15s\n", "case", "against", "kyt", "baseline", "ratio", "spread");
    for (const Row& r : rows) {
        // The dash remains when no pair of repetitions gave a spread.
        char spread[40] = "-";
        if (r.low && r.high)
            std::snprintf(spread, sizeof spread, "%.2f-%.2f", *r.low, *r.high);
        std::printf("%-36s %-16s %10s %10s %8.2f %15s\n", r.name.c_str(), r.baseline.c_str(), Duration(r.kytNs).c_str(),
                    Duration(r.baselineNs).c_str(), r.ratio, spread);
    }
    std::fflush(stdout);

    const std::string path = RatiosPath();
    // An empty path turns the JSON off; the printed table is unaffected.
    if (path.empty())
        return;
    FILE* file = std::fopen(path.c_str(), "w");
    const std::string json = ToJson(rows);
    if (!file || std::fwrite(json.data(), 1, json.size(), file) != json.size()) {
        std::fprintf(stderr, "cannot write the ratio table to %s\n", path.c_str());
        if (file)
            std::fclose(file);
        return;
    }
    // The stream is buffered, so a full disk may not show until fclose flushes it.
    if (std::fclose(file) != 0)
        std::fprintf(stderr, "cannot write the ratio table to %s\n", path.c_str());
}

// Takes a true --benchmark_report_aggregates_only out of the arguments, so that the
// repetitions still reach the reporter (for the spread of the ratios) while the
// console shows only the aggregates. Left alone when a --benchmark_out file is
// written, which must then hold only the aggregates.
bool TakeAggregatesOnly(int* argc, char** argv)
{
    const std::string flag = "--benchmark_report_aggregates_only";
    bool found = false;
    // This scan finishes before anything in argv is moved, so returning here leaves the arguments
    // as they were.
    for (int i = 1; i < *argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_out=", 0) == 0)
            return false;
    int kept = 1;
    for (int i = 1; i < *argc; ++i) {
        std::string arg = argv[i];
        bool truthy = false;
        if (arg == flag) {
            truthy = true;
        } else if (arg.rfind(flag + "=", 0) == 0) {
            std::string value = arg.substr(flag.size() + 1);
            for (char& c : value)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            truthy = value == "true" || value == "1" || value == "yes" || value == "on" || value == "t" || value == "y";
        }
        if (truthy)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    *argc = kept;
    // Keeps the rule that argv[argc] is null.
    argv[kept] = nullptr;
    return found;
}

int main(int argc, char** argv)
{
    // Checked before any argument is parsed, because a process started as the viewer must not run
    // the benchmarks itself.
    if (const char* viewer = std::getenv(KYT_SESSION_BENCH_VIEWER_ENV))
        return SessionBench_ViewerMain(viewer); // the session benchmark's other end
    // Has to come before Initialize, which would otherwise consume the flag and withhold the
    // single repetitions from the reporter.
    const bool aggregatesOnly = TakeAggregatesOnly(&argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter(aggregatesOnly);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
