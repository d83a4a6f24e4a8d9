// Benchmarks come in pairs named "<case>/kyt" and "<case>/baseline"; a case may
// add labelled baselines "<case>/baseline_<label>" (for example baseline_tcp).
// After the usual table the reporter prints, for each case and each of its
// baselines, the median time of ours over the repetitions divided by the
// median time of the baseline (1.0 means as fast), with the spread of the
// per-repetition ratios when both sides repeat. With
// --benchmark_report_aggregates_only the console shows only the aggregates but
// the table is the same; when the repetitions are not reported at all (a
// benchmark's own ReportAggregatesOnly, or an output file) the table uses the
// median aggregates and the spread is unknown.
//
// The table is also written as JSON to ratios.json next to the benchmark
// binary, or to the path in KYT_BENCH_RATIOS (empty: not written).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
public:
    // aggregatesOnly: show only the aggregates on the console (the repetitions are
    // still used for the table).
    explicit RatioReporter(bool aggregatesOnly = false) : aggregatesOnly_(aggregatesOnly) {}

    // One row of the ratio table.
    struct Row {
        std::string name;     // the case
        std::string baseline; // "baseline" or "baseline_<label>"
        double kytNs = 0;     // median nanoseconds per iteration
        double baselineNs = 0;
        double ratio = 0;
        std::optional<double> low; // smallest and largest per-repetition ratio
        std::optional<double> high;
        size_t kytRepetitions = 0; // repetitions behind each median (0: a median aggregate)
        size_t baselineRepetitions = 0;
    };

    // The case and side of a benchmark name, or false when no component of the
    // name is "kyt", "baseline" or "baseline_<label>". The side is the last such
    // component; the case is the name without it ("Copy/kyt/4096" -> "Copy/4096").
    static bool SplitName(const std::string& name, std::string* caseName, std::string* side);
    // Median of the values (mean of the middle two for an even count); 0 when empty.
    static double Median(std::vector<double> values);
    // The rows for everything reported so far, sorted by case then baseline.
    std::vector<Row> Rows() const;
    // The rows as a JSON document.
    static std::string ToJson(const std::vector<Row>& rows);

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    bool aggregatesOnly_;
    struct Side {
        std::map<int64_t, double> repetitions; // repetition index -> ns per iteration
        std::optional<double> medianAggregate;
    };
    std::map<std::string, std::map<std::string, Side>> sides_; // case -> side -> times
};
