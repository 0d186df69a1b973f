#pragma once

// What the cycle and unit benchmarks share: figures over a run, the
// machine's load beside every figure, and the wire time of bytes.

#include <QString>

class VirtualDevice;

#include <cstdint>
#include <vector>

// Nearest-rank percentile (p in 0..100) of values; 0 when there are none.
double Percentile(std::vector<double> values, double p);

// The 1, 5 and 15 minute load averages as the system gives them, for the
// line that goes with a figure: a busy machine makes every figure worse.
QString LoadAverage();

// Milliseconds the line needs for bytes at baud: ten bits a byte (start,
// eight data bits, stop).
double WireMs(int64_t bytes, uint32_t baud);

// Starts device as a production line paced at baud: each disconnect brings
// the next blank unit up, which announces itself at once and then every
// announceMs (0: never, until told). False, said on standard error, when
// it cannot start.
bool StartPacedLine(VirtualDevice &device, uint32_t baud, int announceMs);

// Writes the key file both production benchmarks give fusemark-cli into
// folder and returns its path; empty, said on standard error, when it
// cannot be written.
QString WriteBenchKey(const QString &folder);
