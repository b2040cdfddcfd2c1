/*
 * Gives screens the standard prompt pair: each question goes to the client's own message or Yes/No
 * box with an empty title.
 */
#include "client/widgets/prompt_calls.h"

#include "client/widgets/prompt.h"

prompt_calls prompt_calls::standard()
{
    prompt_calls calls;
    calls.ok = [](QWidget* owner, const std::wstring& message) { nana_choice__ok(owner, L"", message); };
    calls.yes_no = [](QWidget* owner, const std::wstring& message) {
        return nana_choice__yes_no(owner, L"", message, [] {});
    };
    return calls;
}
