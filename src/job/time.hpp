#pragma once
// Job-record times: the low 32 bits of epoch milliseconds, kept in a signed 32-bit field (the instant
// 1734567890123 ms is stored as -598897461). They wrap about every 49.7 days, so every operation on them
// works modulo 2^32: differences are taken in unsigned 32-bit arithmetic (never signed overflow) and read
// back as signed, which is exact while the true difference stays below 2^31 ms (about 24.8 days). Orders that
// must hold across a wrap compare the full times restored near the current time.

#include <cstdint>

namespace job {

// A stored job time.
using JobTime = std::int32_t;

// The current wall-clock time in epoch milliseconds.
std::int64_t epoch_ms_now();

// The job time of a full epoch-millisecond time: its low 32 bits, read as two's complement.
JobTime job_time_from_epoch_ms(std::int64_t epoch_ms);

// `later - earlier` modulo 2^32, read as signed: the elapsed milliseconds between two job times while they
// lie less than 2^31 ms apart, also across a wrap.
std::int32_t job_time_diff(JobTime later, JobTime earlier);

// `time + delta_ms` modulo 2^32.
JobTime job_time_add(JobTime time, std::int32_t delta_ms);

// The full 64-bit time with the low 32 bits `stored` that lies nearest to `now_ms`. With base = the stored
// value read as unsigned plus (now_ms / 2^32, truncated toward zero) * 2^32, the candidates are base,
// base + 2^32 and base - 2^32: base + 2^32 only when strictly nearer than both others, else base - 2^32 when
// strictly nearer than base, else base. Exact while the stored instant lies within 2^31 ms of now.
std::int64_t unwrapped_epoch_ms_near(JobTime stored, std::int64_t now_ms);

// Newest-first order of two job times: true when `a` is newer than `b`, comparing both unwrapped near
// `now_ms` (so a time stamped just after a wrap sorts before one stamped just before it). For sorts.
bool newer_job_time(JobTime a, JobTime b, std::int64_t now_ms);

}  // namespace job
