#pragma once
// Prompts for the tests: every message is recorded, and Yes/No questions are
// answered from a queue (No once it is empty).
#include "client/widgets/prompt_calls.h"

#include <deque>
#include <string>
#include <vector>

struct scripted_prompts {
    std::vector<std::wstring> messages;
    std::deque<bool> answers;

    prompt_calls calls()
    {
        prompt_calls c;
        c.ok = [this](QWidget*, const std::wstring& m) { messages.push_back(m); };
        c.yes_no = [this](QWidget*, const std::wstring& m) {
            messages.push_back(m);
            if (answers.empty())
                return false;
            const bool a = answers.front();
            answers.pop_front();
            return a;
        };
        return c;
    }
};
