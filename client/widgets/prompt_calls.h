#pragma once
// The two prompts a screen asks through, replaceable so that tests can read
// the questions and answer them. The standard pair shows the client's own
// message and Yes/No boxes with an empty title ("PROMPT").
#include <functional>
#include <string>

class QWidget;

struct prompt_calls {
    std::function<void(QWidget* owner, const std::wstring& message)> ok;
    // True on "Yes".
    std::function<bool(QWidget* owner, const std::wstring& message)> yes_no;

    static prompt_calls standard();
};
