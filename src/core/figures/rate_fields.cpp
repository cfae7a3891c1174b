/*
 * Writes the timing and rate of a phase as four JSON fields, shared by the client's document and
 * the server's lines, with null where JSON could not hold a figure.
 */
#include "core/figures/rate_fields.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "core/figures/report.h"
#include "core/phase/phase_timer.h"
#include "core/run_config.h"

namespace {

using Json = nlohmann::ordered_json;

// JSON has no infinity: a phase of no ticks has no rate.
Json number_or_null(double value) {
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

}  // namespace

void add_rate_fields(Json& phase, int64_t bytes, int64_t ticks) {
    const bool failed = ticks == FAILED_TICKS;
    // Zero ticks give 0 seconds, and bytes over 0 is infinite or NaN, which number_or_null turns
    // into null.
    const double seconds = static_cast<double>(ticks) / TICKS_PER_SECOND;
    const RateInUnit rate = rate_in_unit(bytes, ticks, run_config.unit_mode);
    phase["seconds"] = failed ? Json(nullptr) : number_or_null(seconds);
    phase["bytes_per_second"] =
        failed ? Json(nullptr) : number_or_null(static_cast<double>(bytes) / seconds);
    phase["rate"] = failed || rate.unit == nullptr ? Json(nullptr) : number_or_null(rate.value);
    // unit is kept even when the timing failed, as it depends only on the mode and the byte count.
    phase["unit"] = rate.unit == nullptr ? Json(nullptr) : Json(rate.unit);
}
