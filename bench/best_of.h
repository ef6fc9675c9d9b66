// A Google Benchmark reporter that keeps, per benchmark, the best
// nanoseconds per iteration over its repetitions (the machine is shared:
// the best run is the one least disturbed), and prints as the console does.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class BestOf : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> best;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            double ns = r.real_accumulated_time * 1e9 / (double)r.iterations;
            std::string name = r.run_name.function_name;
            auto it = best.find(name);
            if (it == best.end() || ns < it->second) best[name] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};
