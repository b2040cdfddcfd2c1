#pragma once
// Helpers of the editor tests: answering prompts, catching the client log,
// a clock the test moves, and hand-made "SERVER__recent_connections" values.
#include "client/net/client_log.h"
#include "client/widgets/fader_form.h"
#include "client/widgets/prompt.h"
#include "client/widgets/ui_helpers.h"
#include "foundation/network_packet.h"
#include "tests/client/net/client_log_capture.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextLayout>

#include <mutex>
#include <string>
#include <vector>

namespace editors_test
{

inline int64_t fast_clock()
{
    static int64_t now = 0;
    now += 50'000'000;
    return now;
}

// Answers every prompt of its scope by pressing the button with that caption
// (none: the first), counting the prompts.
class answer_prompts
{
  public:
    explicit answer_prompts(QString caption = {})
    {
        previous = nana_choice__set_hook([this, caption](nana_FaderForm& form) {
            ++shown;
            form.set_clock(fast_clock);
            for (QPushButton* b : form.findChildren<QPushButton*>())
                if (caption.isEmpty() || b->text() == caption) {
                    b->click();
                    return;
                }
        });
    }
    ~answer_prompts() { nana_choice__set_hook(previous); }
    int shown = 0;

  private:
    nana_choice__hook previous;
};

// A clock that moves only when told, for a server-side container.
inline int64_t& manual_now()
{
    static int64_t now = 1'000'000'000;
    return now;
}
inline int64_t manual_clock()
{
    return manual_now();
}

struct wire_entry {
    std::string remote;
    uint32_t age;
    uint8_t authenticated;
};

// The hexadecimal value of a hand-written list, count as given.
inline std::wstring recent_value(uint32_t count, const std::vector<wire_entry>& entries)
{
    Network_Packet p;
    p.append(count);
    for (const auto& e : entries) {
        p.append(byte_vector(e.remote.begin(), e.remote.end()));
        p.append(e.age);
        p.append(e.authenticated);
    }
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring text;
    for (uint8_t b : p.payload) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text;
}

// The colour of each line as drawn: 'g' good, 'b' bad, '-' none (an empty line;
// a line of blanks is drawn good).
inline std::string line_colours(QPlainTextEdit& box)
{
    std::string out;
    for (QTextBlock b = box.document()->begin(); b.isValid(); b = b.next()) {
        const auto formats = b.layout()->formats();
        if (b.text().isEmpty() || formats.isEmpty()) {
            out += '-';
            continue;
        }
        const QColor c = formats.front().format.foreground().color();
        out += c == color__good() ? 'g' : c == color__bad() ? 'b' : '?';
    }
    return out;
}

} // namespace editors_test
