#pragma once
// Takes the client log's lines for the life of the object: the text and the
// level tag of each.
#include "client/net/client_log.h"

#include <mutex>
#include <string>
#include <vector>

struct client_log_capture {
    struct line {
        std::wstring text;
        std::wstring level;
    };
    client_log_capture()
    {
        client_log__attach([this](const logbuf& l, bool) {
            // The time stamp's colour comes first, the level's second.
            std::vector<std::wstring> named;
            for (const auto& chunk : l.chunks())
                if (chunk->type_id() == logbuf::kind__color_named)
                    named.push_back(static_cast<const logbuf::color_named&>(*chunk).name);
            const std::wstring level = named.size() > 1 ? named[1] : std::wstring();
            std::lock_guard<std::mutex> guard(mutex);
            lines.push_back({l.to_text(), level});
        });
        take();
    }
    ~client_log_capture() { client_log__detach(); }
    // The lines that hold the text, each read as "LEVEL text" (so "WARNING "
    // counts the warnings).
    int count(const std::wstring& text)
    {
        std::lock_guard<std::mutex> guard(mutex);
        int n = 0;
        for (const auto& l : lines)
            n += (l.level + L" " + l.text).find(text) != std::wstring::npos;
        return n;
    }
    // The lines so far, emptying the list.
    std::vector<line> take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::vector<line> out;
        out.swap(lines);
        return out;
    }

    std::mutex mutex;
    std::vector<line> lines;
};
