#include "foundation/log_filter.h"

#include "foundation/text.h"

#include <cwctype>
#include <stdexcept>

std::wstring log_filter::lower_case(std::wstring text)
{
    for (auto& c : text)
        c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return text;
}

void log_filter::compile(std::wstring text)
{
    root.reset();
    expression.clear();
    root = parse(lower_case(std::move(text)));
    expression = action::to_text(root.get());
}

std::unique_ptr<log_filter::action> log_filter::parse(const std::wstring& text)
{
    return parse_at(text, 0);
}

// Whether the "(" at the front pairs with the ")" at the back.
static bool outer_pair(const std::wstring& t)
{
    if (t.size() < 2 || t.front() != L'(' || t.back() != L')')
        return false;
    long depth = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == L'(')
            ++depth;
        else if (t[i] == L')')
            --depth;
        if (depth == 0)
            return i + 1 == t.size();
    }
    return false;
}

static std::unique_ptr<log_filter::action> make_term(std::wstring term)
{
    auto node = std::make_unique<log_filter::action>();
    node->opcode = log_filter::action::op_term;
    node->term = std::move(term);
    return node;
}

std::unique_ptr<log_filter::action> log_filter::parse_at(const std::wstring& text, int depth)
{
    if (text.empty())
        return make_term({});

    CStdStr<wchar_t> t(text);
    for (;;) {
        const size_t before = t.size();
        t = ss_trim(t);
        if (outer_pair(t))
            t = t.substr(1, t.size() - 2);
        if (t.size() == before)
            break;
    }
    if (t.empty() || depth >= max_depth)
        return make_term(std::move(t));

    // The first "&&" or "||" outside a group wins; groups do not nest here,
    // the first ")" closes one.
    size_t op_at = std::wstring::npos;
    uint8_t opcode = action::op_and;
    bool in_group = false;
    for (size_t i = 0; i < t.size(); ++i) {
        const wchar_t c = t[i];
        if (in_group) {
            if (c == L')')
                in_group = false;
            continue;
        }
        if (c == L'(') {
            in_group = true;
        } else if ((c == L'|' || c == L'&') && i + 1 < t.size() && t[i + 1] == c) {
            op_at = i;
            opcode = c == L'|' ? action::op_or : action::op_and;
            break;
        }
    }

    auto node = std::make_unique<action>();
    if (op_at != std::wstring::npos) {
        node->opcode = opcode;
        node->left = parse_at(t.substr(0, op_at), depth + 1);
        node->right = parse_at(t.substr(op_at + 2), depth + 1);
    } else if (t.front() == L'!') {
        node->opcode = action::op_not;
        node->left = parse_at(t.substr(1), depth + 1);
    } else {
        node->term = std::move(t);
    }
    return node;
}

bool log_filter::action::__eval(const std::wstring& line) const
{
    switch (opcode) {
    case op_and:
        return left->__eval(line) && right->__eval(line);
    case op_or:
        return left->__eval(line) || right->__eval(line);
    case op_not:
        return !left->__eval(line);
    case op_term:
        return line.find(term) != std::wstring::npos;
    default:
        throw std::runtime_error("log_filter::action::__eval -- undefined opcode");
    }
}

std::wstring log_filter::action::to_text(const action* node)
{
    if (!node)
        return {};
    switch (node->opcode) {
    case op_and:
        return to_text(node->left.get()) + L"&&" + to_text(node->right.get());
    case op_or:
        return to_text(node->left.get()) + L"||" + to_text(node->right.get());
    case op_not:
        return L"!" + to_text(node->left.get());
    case op_term:
        return node->term;
    default:
        return {};
    }
}
