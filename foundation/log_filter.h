#pragma once
// A search expression for log lines: terms joined by "&&", "||", "!" and
// parentheses; a term matches a line that contains it. Matching ignores case
// because the expression is lower-cased when compiled and the caller passes
// each line through log_filter::lower_case before testing it.
#include <cstdint>
#include <memory>
#include <string>

class log_filter
{
  public:
    class action
    {
      public:
        enum : uint8_t { op_and = 0, op_or = 1, op_not = 2, op_term = 3 };

        action() = default;
        // Frees the children without recursing, however long the chain.
        ~action();
        action(const action&) = delete;
        action& operator=(const action&) = delete;

        // line: already lower-cased by the caller. A missing operand counts
        // as the empty term.
        bool __eval(const std::wstring& line) const;
        // The expression of the tree below node, without blanks or parentheses.
        static std::wstring to_text(const action* node);

        uint8_t opcode = op_term;
        std::unique_ptr<action> left;  // and/or: first operand; not: the operand
        std::unique_ptr<action> right; // and/or: second operand
        std::wstring term;
    };

    // Every text compiles to some tree; nothing is refused.
    void compile(std::wstring text);
    // No tree yet: every line matches.
    bool matches(const std::wstring& lower_cased_line) const
    {
        return !root || root->__eval(lower_cased_line);
    }

    // The one case mapping for expressions and lines alike.
    static std::wstring lower_case(std::wstring text);
    // text: lower-cased already. Parsing, evaluation, regeneration and
    // freeing keep their pending work on the heap, so a pasted expression of
    // any length gives its full tree without exhausting the stack.
    static std::unique_ptr<action> parse(const std::wstring& text);

    std::wstring expression; // the compiled expression as regenerated from the tree
    std::unique_ptr<action> root;
};
