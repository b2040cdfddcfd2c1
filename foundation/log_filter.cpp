#include "foundation/log_filter.h"

#include <cwctype>
#include <stdexcept>
#include <utility>
#include <vector>

namespace
{

constexpr size_t none = std::wstring::npos;

bool is_blank(wchar_t c)
{
    return c == L' ' || c == L'\t';
}

// What the parser asks of the text again and again, worked out once so that
// every step is constant time and a long expression parses in linear time.
struct parse_tables {
    // For a "(": the ")" where the depth first returns to 0, or none.
    std::vector<size_t> pair_end;
    // The first "&&" or "||" that a scan starting outside any group at i
    // meets, or none. Inside that scan a group runs from "(" to the first
    // ")" after it (groups do not nest there).
    std::vector<size_t> first_operator;

    explicit parse_tables(const std::wstring& t)
        : pair_end(t.size(), none), first_operator(t.size() + 1, none)
    {
        std::vector<size_t> open;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] == L'(') {
                open.push_back(i);
            } else if (t[i] == L')' && !open.empty()) {
                pair_end[open.back()] = i;
                open.pop_back();
            }
        }
        size_t next_close = none;
        for (size_t i = t.size(); i-- > 0;) {
            const wchar_t c = t[i];
            if (c == L'(') {
                first_operator[i] = next_close == none ? none : first_operator[next_close + 1];
            } else if ((c == L'|' || c == L'&') && i + 1 < t.size() && t[i + 1] == c) {
                first_operator[i] = i;
            } else {
                first_operator[i] = first_operator[i + 1];
            }
            if (c == L')')
                next_close = i;
        }
    }
};

struct parse_job {
    size_t begin, end;
    std::unique_ptr<log_filter::action>* slot;
    // The range is what follows a "!" whose own scan found no operator, so
    // its own scan cannot find one either until a pair of parentheses goes.
    bool no_operator;
};

} // namespace

log_filter::action::~action()
{
    if (!left && !right)
        return;
    std::vector<std::unique_ptr<action>> pending;
    pending.push_back(std::move(left));
    pending.push_back(std::move(right));
    while (!pending.empty()) {
        std::unique_ptr<action> node = std::move(pending.back());
        pending.pop_back();
        if (!node)
            continue;
        pending.push_back(std::move(node->left));
        pending.push_back(std::move(node->right));
        // node goes here, its children already taken
    }
}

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

// Each range becomes one node: the blanks and outer parentheses stripped, then
// split at its first operator (both sides become ranges of their own), or a
// "!" with the rest as its range, or a term. A chain of operators is therefore
// a chain of ranges, handled one after the other from a list on the heap.
std::unique_ptr<log_filter::action> log_filter::parse(const std::wstring& t)
{
    const parse_tables tables(t);
    std::unique_ptr<action> root;
    std::vector<parse_job> jobs{{0, t.size(), &root, false}};
    while (!jobs.empty()) {
        parse_job job = jobs.back();
        jobs.pop_back();
        size_t b = job.begin, e = job.end;
        for (;;) {
            const size_t before = e - b;
            while (b < e && is_blank(t[b]))
                ++b;
            while (e > b && is_blank(t[e - 1]))
                --e;
            if (e - b >= 2 && t[b] == L'(' && t[e - 1] == L')' && tables.pair_end[b] == e - 1) {
                ++b;
                --e;
                job.no_operator = false;
            }
            if (e - b == before)
                break;
        }
        auto node = std::make_unique<action>();
        size_t op_at = none;
        if (b < e && !job.no_operator) {
            op_at = tables.first_operator[b];
            // The operator's two characters must both lie inside the range.
            if (op_at != none && op_at + 1 >= e)
                op_at = none;
        }
        if (op_at != none) {
            node->opcode = t[op_at] == L'|' ? action::op_or : action::op_and;
            jobs.push_back({op_at + 2, e, &node->right, false});
            jobs.push_back({b, op_at, &node->left, false});
        } else if (b < e && t[b] == L'!') {
            node->opcode = action::op_not;
            jobs.push_back({b + 1, e, &node->left, true});
        } else {
            node->opcode = action::op_term;
            node->term = t.substr(b, e - b);
        }
        *job.slot = std::move(node);
    }
    return root;
}

bool log_filter::action::__eval(const std::wstring& line) const
{
    // Each pending node with how far it got: 0 nothing evaluated yet, 1 its
    // first operand evaluated (its value in `result`).
    struct frame {
        const action* node;
        uint8_t stage;
    };
    std::vector<frame> pending{{this, 0}};
    bool result = false;
    while (!pending.empty()) {
        frame& f = pending.back();
        const action* n = f.node;
        if (!n) {
            result = true; // the empty term is in every text
            pending.pop_back();
            continue;
        }
        switch (n->opcode) {
        case op_term:
            result = line.find(n->term) != std::wstring::npos;
            pending.pop_back();
            break;
        case op_not:
            if (f.stage == 0) {
                f.stage = 1;
                pending.push_back({n->left.get(), 0});
            } else {
                result = !result;
                pending.pop_back();
            }
            break;
        case op_and:
        case op_or:
            if (f.stage == 0) {
                f.stage = 1;
                pending.push_back({n->left.get(), 0});
            } else {
                // The right side is the node's value when the left one does
                // not decide it; it takes the node's place.
                const bool decided = n->opcode == op_and ? !result : result;
                pending.pop_back();
                if (!decided)
                    pending.push_back({n->right.get(), 0});
            }
            break;
        default:
            throw std::runtime_error("log_filter::action::__eval -- undefined opcode");
        }
    }
    return result;
}

std::wstring log_filter::action::to_text(const action* node)
{
    // Pieces still to write, the next one last: a node or a literal text.
    struct piece {
        const action* node;
        const wchar_t* literal;
    };
    std::wstring out;
    std::vector<piece> pending{{node, nullptr}};
    while (!pending.empty()) {
        const piece p = pending.back();
        pending.pop_back();
        if (p.literal) {
            out += p.literal;
            continue;
        }
        const action* n = p.node;
        if (!n)
            continue;
        switch (n->opcode) {
        case op_and:
        case op_or:
            pending.push_back({n->right.get(), nullptr});
            pending.push_back({nullptr, n->opcode == op_and ? L"&&" : L"||"});
            pending.push_back({n->left.get(), nullptr});
            break;
        case op_not:
            pending.push_back({n->left.get(), nullptr});
            out += L"!";
            break;
        case op_term:
            out += n->term;
            break;
        default:
            break;
        }
    }
    return out;
}
