#pragma once

#include <QString>
#include <cstdio>

// A debug line is shown and copied to standard output with at most this many
// characters.
constexpr int kMaxDebugLineChars = 255;

// Cuts a line to the cap without leaving half of a surrogate pair at its end.
QString CapDebugLine(const QString &text);

// Writes the text and a line feed, UTF-8, flushed at once. One lock serves
// every thread and stream, so lines from the worker and the GUI never
// interleave.
void WriteConsoleLine(FILE *stream, const QString &text);
