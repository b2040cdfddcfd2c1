#pragma once
// What the client benchmarks build their lists from: a client configuration in
// a folder of its own, and a few packed icons as a server sends them.
#include "client/config/client_config.h"
#include "foundation/crypto.h"
#include "foundation/encoding.h"

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

// Removed with everything in it when the benchmark's state goes.
struct bench_client_config {
    std::filesystem::path root;
    std::unique_ptr<QUM__client_config> config;
    bench_client_config(const std::string& name, bool auto_fit_columns)
        : root(std::filesystem::temp_directory_path() /
               ("qum_bench_" + name + "_" + std::to_string(getpid())))
    {
        config = std::make_unique<QUM__client_config>(true, ss_utf8_to_wide(root.string()) + L"/");
        if (auto_fit_columns)
            config->list__auto_fit_columns.set(true);
    }
    ~bench_client_config()
    {
        config.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// Six distinct square icons of `side` pixels, the same ones on every call, as
// the icons of the same few programs are.
inline std::vector<byte_vector> bench_client_icons(size_t side)
{
    std::vector<byte_vector> icons;
    std::mt19937 random(3);
    for (int k = 0; k < 6; ++k) {
        byte_vector pixels(side * side * 4);
        for (size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = uint8_t((i % 4 == 3) ? 255 : (random() % 16) * 16 + k);
        byte_vector packed;
        crypto__gzip_into(pixels, packed, 6);
        icons.push_back(std::move(packed));
    }
    return icons;
}
