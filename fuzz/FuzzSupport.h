#pragma once

#include <QByteArray>
#include <QString>
#include <cstdio>
#include <cstdlib>

// A broken property is a finding like a crash: libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

// The readers under test take a path, so each input is written to one file of
// this process's own, overwritten every run, in the fastest temporary place.
QString FuzzInputFile(const char *suffix, const QByteArray &bytes);

// Input bytes as cell text: UTF-8 keeps the digits, signs and colons that the
// conversions care about one byte each, so mutations reach them quickly.
QString FuzzText(const std::string &bytes);
