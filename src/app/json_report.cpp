/*
 * Builds the run's JSON report with nlohmann's ordered_json, so keys appear in the order they are
 * inserted. write_json_report gathers the run settings and calls results_document. That lays out
 * one entry per block size: either each phase's own document or, when passes repeat, every pass's
 * samples together with their statistics. begin_json_output has to run before other output: it
 * keeps the real standard output in kept_stdout and points descriptor 1 at standard error.
 * finish_json_output later writes the report to that kept descriptor.
 */
#include "app/json_report.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/command_line.h"
#include "core/figures/rate_fields.h"
#include "core/figures/repeat_summary.h"
#include "core/figures/report.h"
#include "core/figures/run_record.h"
#include "core/figures/served_phase_log.h"
#include "core/figures/stream_sums.h"
#include "core/latency/round_trip_figures.h"
#include "core/phase/phase_timer.h"
#include "core/phase/phase_watch.h"
#include "core/run_config.h"

namespace {

using Json = nlohmann::ordered_json;

// The original standard output, kept by begin_json_output. It stays -1 until then.
int kept_stdout = -1;

// Looked up with run_config.unit_mode as the index.
constexpr const char* UNIT_MODE_NAMES[] = {"auto", "bytes", "kbytes", "mbytes", "gbytes"};

// A string, or null. Bytes that are not UTF-8 are replaced when the document is written.
Json text_or_null(const char* text) {
    return text == nullptr ? Json(nullptr) : Json(text);
}

// Each stream's own figures beside the phase's sums, and how evenly the streams shared it.
void add_streams_json(Json& document, const PhaseRecord& phase) {
    const std::vector<StreamRecord>& streams = phase.streams;
    Json list = Json::array();
    for (const StreamRecord& stream : streams) {
        // A failed stream is reported with FAILED_TICKS, so its "failed" flag and its rate fields
        // follow from the ticks alone.
        const int64_t ticks = stream.failed ? FAILED_TICKS : stream.ticks;
        Json entry = {
            {"stream", stream.number},
            {"failed", ticks == FAILED_TICKS},
            {"bytes", stream.bytes},
            {"ticks", ticks},
        };
        add_rate_fields(entry, stream.bytes, ticks);
        // Datagram figures appear only for streams that have a datagram count. The loss is written
        // as null when it could not be worked out.
        if (stream.datagrams) {
            entry["datagrams"] = *stream.datagrams;
            entry["loss_percent"] =
                stream.loss_percent ? Json(*stream.loss_percent) : Json(nullptr);
        }
        add_phase_figures_json(entry, stream.figures);
        list.push_back(std::move(entry));
    }
    // No fairness index gives null rather than omitting the key.
    const std::optional<double> fairness = jain_index(streams);
    document["failed_streams"] = sum_streams(streams).failed;
    document["jain_index"] = fairness ? Json(*fairness) : Json(nullptr);
    document["streams"] = std::move(list);
    // Per-interval sums are listed only when interval reporting is on.
    if (run_config.interval_microseconds > 0) {
        Json intervals = Json::array();
        for (const IntervalFigures& interval : phase.summed_intervals) {
            intervals.push_back(interval_json(interval, false));
        }
        document["intervals"] = std::move(intervals);
    }
}

Json phase_document(const PhaseRecord& phase) {
    // An unmeasured phase becomes JSON null, so sample arrays keep one slot per pass even when a
    // phase did not run.
    if (!phase.measured) {
        return nullptr;
    }
    Json document = {
        {"failed", phase.ticks == FAILED_TICKS},
        {"bytes", phase.bytes},
        {"ticks", phase.ticks},
    };
    add_rate_fields(document, phase.bytes, phase.ticks);
    // Loss fields appear only for phases that track loss. Datagrams and segmentation are null
    // where unknown.
    if (phase.has_loss) {
        document["loss_percent"] = phase.loss_percent;
        document["datagrams"] = phase.datagrams ? Json(*phase.datagrams) : Json(nullptr);
        document["segmentation"] = phase.segmentation ? Json(*phase.segmentation) : Json(nullptr);
    }
    add_phase_figures_json(document, phase.figures);
    if (phase.latency) {
        document["latency"] = round_trips_json(*phase.latency);
    }
    if (!phase.streams.empty()) {
        add_streams_json(document, phase);
    }
    return document;
}

// The figures of a summary, scaled into a unit: bytes per second when scale is 1.
Json statistics_figures(const SampleStatistics& rate, double scale) {
    const auto scaled = [scale](const std::optional<double>& value) {
        return value ? Json(*value * scale) : Json(nullptr);
    };
    return {
        {"mean", rate.mean * scale},
        {"stdev", scaled(rate.stdev)},
        {"min", rate.min * scale},
        {"max", rate.max * scale},
        {"ci95", rate.ci_low && rate.ci_high
                     ? Json::array({*rate.ci_low * scale, *rate.ci_high * scale})
                     : Json(nullptr)},
    };
}

Json statistics_document(const DirectionSummary& summary) {
    Json document = {{"samples", summary.rate.count}, {"failed", summary.failed}};
    // With no samples there is no mean to choose a unit from, so both rate forms are null.
    if (summary.rate.count == 0) {
        document["bytes_per_second"] = nullptr;
        document["rate"] = nullptr;
    } else {
        // The unit is picked from the mean alone, so min, max and the interval all share that
        // unit. update adds the figures after "unit", which keeps "unit" first in the output.
        const RateInUnit unit = rate_of(summary.rate.mean, run_config.unit_mode);
        document["bytes_per_second"] = statistics_figures(summary.rate, 1.0);
        Json rate = {{"unit", unit.unit}};
        rate.update(statistics_figures(summary.rate, unit.scale));
        document["rate"] = std::move(rate);
    }
    if (summary.mean_loss) {
        document["loss_percent_mean"] = *summary.mean_loss;
    }
    // The latency statistics are written only when latency probing is on. With no samples they are
    // null.
    if (run_config.latency) {
        const SampleStatistics& added = summary.added_latency;
        document["added_latency_ms"] =
            added.count == 0 ? Json(nullptr) : statistics_figures(added, 1.0);
    }
    return document;
}

// Every pass's phase of one block size and direction, and what they say together.
Json repeated_document(const RunRecord& run, int64_t size_index, bool tx) {
    Json samples = Json::array();
    const auto count = static_cast<size_t>(run_config.sizes.count);
    for (size_t i = static_cast<size_t>(size_index); i < run.sizes.size(); i += count) {
        samples.push_back(phase_document(tx ? run.sizes[i].tx : run.sizes[i].rx));
    }
    return {{"samples", std::move(samples)},
            {"statistics", statistics_document(summarize_direction(run, size_index, tx))}};
}

Json results_document(const RunRecord& run) {
    Json results = Json::array();
    // Without repeats, each record is listed in run order with its own tx and rx phases.
    if (run_config.repeat <= 1) {
        for (const SizeRecord& record : run.sizes) {
            results.push_back({
                {"block_size", record.size},
                {"label", make_size_label(record.size)},
                {"tx", phase_document(record.tx)},
                {"rx", phase_document(record.rx)},
            });
        }
        return results;
    }
    const auto measured = static_cast<int64_t>(run.sizes.size());
    // Sizes beyond the measured records are skipped, so a run that stopped during its first pass
    // lists only what it reached.
    for (int64_t i = 0; i < run_config.sizes.count && i < measured; ++i) {
        const int32_t size = run_config.sizes.sizes[i];
        results.push_back({
            {"block_size", size},
            {"label", make_size_label(size)},
            {"tx", repeated_document(run, i, true)},
            {"rx", repeated_document(run, i, false)},
        });
    }
    return results;
}

// Complete means connected, one record for every size in every pass, and the last record's receive
// phase measured. For example, 6 sizes with repeat 2 expect 12 records.
bool run_completed(const RunRecord& run) {
    const auto expected = static_cast<size_t>(run_config.sizes.count * run_config.repeat);
    return run.connected && run.sizes.size() == expected && run.sizes.back().rx.measured;
}

}  // namespace

void write_json_report(FILE* out, const RunRecord& run, const char* server_given,
                       const char* failure) {
    char resolved[INET6_ADDRSTRLEN] = "";
    // The server address is printed in text form here. It is reported only when the run did not
    // fail.
    inet_ntop(AF_INET6, &run_config.server_address, resolved, sizeof resolved);
    const bool tcp = run_config.tcp_enabled != 0;
    const bool completed = failure == nullptr && run_completed(run);
    // A run with no explicit failure that still fell short gets a reason, chosen by whether it
    // ever connected.
    if (failure == nullptr && !completed) {
        failure = run.connected ? "the run ended early" : "no connection to the server";
    }
    Json document = {
        {"program", "flenko"},
        {"version", std::string(version_text())},
        {"protocol", tcp ? "tcp" : "udp"},
        {"server",
         {{"given", text_or_null(server_given)},
          {"resolved", failure == nullptr ? Json(resolved) : Json(nullptr)}}},
        {"port", tcp ? run_config.tcp_port : run_config.udp_port},
        // Whole seconds stay whole numbers, as before --time took fractions.
        {"phase_seconds", run_config.phase_microseconds % 1000000 == 0
                              ? Json(run_config.phase_microseconds / 1000000)
                              : Json(static_cast<double>(run_config.phase_microseconds) / 1e6)},
        {"window", run_config.socket_buffer == 0 ? Json("auto") : Json(run_config.socket_buffer)},
        {"congestion",
         run_config.congestion[0] == '\0' ? Json(nullptr) : Json(run_config.congestion)},
        {"offload", run_config.offload ? "auto" : "off"},
        {"unit_mode", UNIT_MODE_NAMES[run_config.unit_mode]},
        {"repeat", run_config.repeat},
        {"parallel", run_config.parallel_streams},
        {"omit_seconds", static_cast<double>(run_config.omit_microseconds) / 1e6},
        {"completed", completed},
        {"ended_early", text_or_null(failure)},
    };
    if (run_config.latency) {
        document["latency_interval_ms"] = run_config.probe_interval_ms;
        document["latency_idle"] =
            run.idle_latency ? round_trips_json(*run.idle_latency) : Json(nullptr);
    }
    document["results"] = results_document(run);
    // Indented by two spaces. The replace handler keeps invalid UTF-8 from throwing during the
    // dump.
    const std::string text =
        document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    fwrite(text.data(), 1, text.size(), out);
}

void begin_json_output() {
    // Flushed first so that text already buffered goes to the real output before descriptor 1 is
    // switched to standard error.
    fflush(stdout);
    kept_stdout = dup(STDOUT_FILENO);
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

void begin_json_lines() {
    begin_json_output();
    // Served phases are written as lines to the real standard output through the kept descriptor.
    served_phase_log = fdopen(kept_stdout, "w");
    if (served_phase_log == nullptr) {
        perror("fdopen()");
    }
}

void finish_json_output(const RunRecord& run, const char* server_given, const char* failure) {
    // Flushed so that text printed during the run reaches standard error before the report is
    // written.
    fflush(stdout);
    FILE* out = fdopen(kept_stdout, "w");
    if (out == nullptr) {
        perror("fdopen()");
        return;
    }
    write_json_report(out, run, server_given, failure);
    // Closing the stream also closes kept_stdout.
    fclose(out);
}
