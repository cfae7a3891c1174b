/*
 * Appends a block size's record to a run, and builds the phase records that a client stores once a
 * phase was timed.
 */
#include "core/figures/run_record.h"

SizeRecord& record_size(RunRecord& run, int32_t size) {
    SizeRecord& record = run.sizes.emplace_back();
    record.size = size;
    return record;
}

PhaseRecord measured_phase(int64_t bytes, int64_t ticks) {
    // Both overloads mark the phase measured and leave latency, streams and the other figures
    // empty; only the loss overload sets has_loss.
    return PhaseRecord{true, bytes, ticks, false, 0, {}, {}, {}, {}, {}, {}};
}

PhaseRecord measured_phase(int64_t bytes, int64_t ticks, int64_t loss_percent) {
    return PhaseRecord{true, bytes, ticks, true, loss_percent, {}, {}, {}, {}, {}, {}};
}
