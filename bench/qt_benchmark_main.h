#pragma once
// The main of a benchmark that needs a QApplication: off any display unless
// the caller chose a platform.
#include <QApplication>

#include <benchmark/benchmark.h>

#include <cstdlib>

inline int qt_benchmark_main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
