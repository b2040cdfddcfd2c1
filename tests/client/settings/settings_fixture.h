/*
 * Shared helpers for the settings tests: each fixture gets a configuration stored in its own
 * temporary folder, plus prompts that record OK messages and Yes/No questions separately and
 * answer questions from a queue.
 */
#pragma once
// A configuration in a folder of its own, and prompts that record their
// questions and answer from a script.
#include "client/config/client_config.h"
#include "client/widgets/prompt_calls.h"
#include "foundation/encoding.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

struct settings__temp_config {
    std::filesystem::path root;
    std::unique_ptr<QUM__client_config> config;
    settings__temp_config()
    {
        // The process id and a counter that rises with each instance keep folders apart, both
        // between test processes and between fixtures in one process.
        static std::atomic<int> n{0};
        root = std::filesystem::temp_directory_path() /
               ("qum_settings_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        // Clearing first means leftovers from an earlier run with the same name cannot feed values
        // into the new configuration.
        std::filesystem::remove_all(root);
        config = std::make_unique<QUM__client_config>(true, ss_utf8_to_wide(root.string()) + L"/");
    }
    ~settings__temp_config()
    {
        // The configuration is released before its folder is removed; the error_code overload
        // keeps the destructor from throwing if the removal fails.
        config.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

struct settings__prompt_log {
    std::vector<std::wstring> oks;
    std::vector<std::wstring> questions;
    std::deque<bool> answers; // empty: "No"
    prompt_calls calls()
    {
        prompt_calls p;
        p.ok = [this](QWidget*, const std::wstring& message) { oks.push_back(message); };
        p.yes_no = [this](QWidget*, const std::wstring& message) {
            questions.push_back(message);
            if (answers.empty())
                return false;
            const bool a = answers.front();
            answers.pop_front();
            return a;
        };
        return p;
    }
};
