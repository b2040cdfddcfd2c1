/*
 * Gives each test its own temporary folder and a way to keep what a log callback receives. Each
 * temp_folder is named from the process id and a counter, and is emptied when created and removed
 * when destroyed. The lambda from log_capture::callback adds one entry to lines and one to levels
 * for every logged line, so the two vectors stay the same length.
 */
#pragma once
// A private temporary folder per test and a log callback that keeps the lines.
#include "foundation/encoding.h"
#include "foundation/logbuf.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

struct temp_folder {
    std::filesystem::path root;
    temp_folder()
    {
        // The counter is static and shared by every temp_folder in the process, so two folders in
        // one test get different names; the process id keeps parallel test processes apart.
        static std::atomic<int> n{0};
        root = std::filesystem::temp_directory_path() /
               ("qum_server_files_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        // Clears anything an earlier process with the same id left behind.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
    }
    ~temp_folder()
    {
        // The error_code overload keeps the destructor from throwing if the folder is already gone
        // or busy.
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    CStdStr<wchar_t> wide(const std::string& sub = {}) const
    {
        return ss_utf8_to_wide((sub.empty() ? root : root / sub).string());
    }
    void write(const std::filesystem::path& p, const std::string& bytes) const
    {
        std::ofstream(p, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
};

struct log_capture {
    std::vector<std::wstring> lines;
    std::vector<std::wstring> levels; // the last named colour of each line: its level tag
    process__log_accessor callback()
    {
        return [this](const logbuf& line, bool) {
            lines.push_back(line.to_text());
            std::wstring level;
            // Each later named colour replaces the earlier one, so a line with no named colour
            // records an empty level.
            for (const auto& chunk : line.chunks())
                if (chunk->type_id() == logbuf::kind__color_named)
                    level = static_cast<const logbuf::color_named&>(*chunk).name;
            levels.push_back(level);
        };
    }
    void clear()
    {
        lines.clear();
        levels.clear();
    }
};
