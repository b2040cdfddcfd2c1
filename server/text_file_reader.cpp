/*
 * Decodes a file, or bytes in memory, into wide characters through a 1024-byte buffer:
 * detect_encoding picks the decoder from a byte-order mark, decode_char dispatches to it over
 * next_byte, next_char adds one character of push-back, and take_line splits the characters at
 * line ends. Two look-ahead slots cooperate: pending_unit_ holds a byte or 16-bit unit that broke
 * a sequence and begins the next character, and pushed_char_ holds the character read after a lone
 * CR. read_line keeps finished_ so that the line cut off by the end of the text is still returned
 * once.
 */
#include "server/text_file_reader.h"

#include <fstream>
#include <sstream>

namespace
{
constexpr wchar_t replacement_char = 0xFFFD;
}

void CTextFileBase::close()
{
    // A reader that never opened needs nothing done; only a file stream has a close, a string
    // stream is just marked closed.
    if (!stream)
        return;
    if (auto* file = dynamic_cast<std::ifstream*>(stream.get())) {
        file->close();
    }
    open_ = false;
}

CTextFileRead::CTextFileRead(const std::string& path)
{
    auto file = std::make_unique<std::ifstream>(path, std::ios::in | std::ios::binary);
    // An unopened file reads as nothing: is_open is false, so every read returns false at once.
    if (!file->is_open()) {
        eof_ = true;
        finished_ = true;
        return;
    }
    stream = std::move(file);
    open_ = true;
    detect_encoding();
}

CTextFileRead::CTextFileRead(const byte_vector& bytes)
{
    stream = std::make_unique<std::istringstream>(std::string(bytes.begin(), bytes.end()),
                                                  std::ios::in | std::ios::binary);
    open_ = true;
    detect_encoding();
}

CTextFileRead::~CTextFileRead()
{
    close();
}

void CTextFileRead::detect_encoding()
{
    encoding_ = encoding__8bit;
    fill();
    // The mark is skipped by moving position_ inside the first buffer; a text shorter than a mark
    // stays 8-bit.
    if (filled_ >= 2) {
        if (buffer_[0] == 0xFF && buffer_[1] == 0xFE) {
            encoding_ = encoding__utf16_le;
            position_ = 2;
            return;
        }
        if (buffer_[0] == 0xFE && buffer_[1] == 0xFF) {
            encoding_ = encoding__utf16_be;
            position_ = 2;
            return;
        }
        if (filled_ >= 3 && buffer_[0] == 0xEF && buffer_[1] == 0xBB && buffer_[2] == 0xBF) {
            encoding_ = encoding__utf8;
            position_ = 3;
            return;
        }
    }
    // 8-bit: the first byte is the first character.
    position_ = 0;
}

bool CTextFileRead::fill()
{
    // Once a read returns no bytes, eof_ stays set and later calls return false without touching
    // the stream.
    filled_ = 0;
    position_ = 0;
    if (!is_open() || eof_)
        return false;
    // A read error ends the text like the end of the file.
    stream->read(reinterpret_cast<char*>(buffer_), buffer_size);
    const std::streamsize got = stream->gcount();
    filled_ = got > 0 ? static_cast<size_t>(got) : 0;
    if (filled_ == 0)
        eof_ = true;
    return filled_ > 0;
}

bool CTextFileRead::next_byte(uint8_t& byte)
{
    if (position_ >= filled_ && !fill())
        return false;
    byte = buffer_[position_++];
    return true;
}

bool CTextFileRead::next_unit16(uint32_t& unit)
{
    if (has_pending_unit_) {
        has_pending_unit_ = false;
        unit = pending_unit_;
        return true;
    }
    uint8_t b0 = 0, b1 = 0;
    if (!next_byte(b0))
        return false;
    // An odd trailing byte yields U+FFFD once; the following call finds no byte and ends the text.
    if (!next_byte(b1)) {
        unit = replacement_char; // a dangling odd byte
        return true;
    }
    // The bytes 0x00 0x41 give U+0041 in big-endian order and U+4100 in little-endian order.
    unit =
        encoding_ == encoding__utf16_le ? uint32_t(b0) | uint32_t(b1) << 8 : uint32_t(b0) << 8 | uint32_t(b1);
    return true;
}

bool CTextFileRead::decode_utf16(wchar_t& ch)
{
    uint32_t unit = 0;
    if (!next_unit16(unit))
        return false;
    // A low surrogate with no high one before it is malformed.
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
        ch = replacement_char;
        return true;
    }
    if (unit < 0xD800 || unit > 0xDBFF) {
        ch = static_cast<wchar_t>(unit);
        return true;
    }
    uint32_t low = 0;
    if (!next_unit16(low)) {
        ch = replacement_char;
        return true;
    }
    if (low < 0xDC00 || low > 0xDFFF) {
        // Unpaired: the unit after it starts the next character.
        has_pending_unit_ = true;
        pending_unit_ = low;
        ch = replacement_char;
        return true;
    }
    // Worked case: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    ch = static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
    return true;
}

bool CTextFileRead::decode_utf8(wchar_t& ch)
{
    uint8_t lead = 0;
    // A byte left over from a cut-short sequence becomes this call's lead byte.
    if (has_pending_unit_) {
        has_pending_unit_ = false;
        lead = static_cast<uint8_t>(pending_unit_);
    } else if (!next_byte(lead)) {
        return false;
    }
    if (lead < 0x80) {
        ch = lead;
        return true;
    }
    int more = 0;
    uint32_t cp = 0, lowest = 0;
    // The lead byte sets the count of continuation bytes and the payload bits; lowest is the
    // smallest code point that length may carry, which catches overlong forms.
    if ((lead & 0xE0) == 0xC0) {
        more = 1, cp = lead & 0x1F, lowest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        more = 2, cp = lead & 0x0F, lowest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        more = 3, cp = lead & 0x07, lowest = 0x10000;
    } else {
        ch = replacement_char; // a continuation byte out of place, or no lead byte at all
        return true;
    }
    for (int i = 0; i < more; ++i) {
        uint8_t next = 0;
        // At the end of the text a partial sequence still yields one U+FFFD.
        if (!next_byte(next)) {
            ch = replacement_char;
            return true;
        }
        if ((next & 0xC0) != 0x80) {
            // The sequence is cut short: this byte starts the next character.
            has_pending_unit_ = true;
            pending_unit_ = next;
            ch = replacement_char;
            return true;
        }
        cp = cp << 6 | (next & 0x3F);
    }
    // Rejects overlong forms (C0 80 gives 0, below 0x80), values past U+10FFFF and encoded
    // surrogates.
    const bool valid = cp >= lowest && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    ch = valid ? static_cast<wchar_t>(cp) : replacement_char;
    return true;
}

bool CTextFileRead::decode_char(wchar_t& ch)
{
    switch (encoding_) {
    case encoding__utf16_le:
    case encoding__utf16_be:
        return decode_utf16(ch);
    case encoding__utf8:
        return decode_utf8(ch);
    case encoding__8bit:
        break;
    }
    uint8_t byte = 0;
    if (!next_byte(byte))
        return false;
    ch = byte;
    return true;
}

bool CTextFileRead::next_char(wchar_t& ch)
{
    if (has_pushed_char_) {
        has_pushed_char_ = false;
        ch = pushed_char_;
        return true;
    }
    return decode_char(ch);
}

bool CTextFileRead::take_line(CStdStr<wchar_t>& out)
{
    out.clear();
    wchar_t ch = 0;
    while (next_char(ch)) {
        if (ch == L'\n')
            return true;
        if (ch == L'\r') {
            wchar_t after = 0;
            // CR LF counts as one line end; any other character after a CR is pushed back to start
            // the next line, and at the end of the text nothing is pushed.
            if (next_char(after) && after != L'\n') {
                has_pushed_char_ = true;
                pushed_char_ = after;
            }
            return true;
        }
        out += ch;
    }
    // Reached only at the end of the text; out then holds the final line, possibly empty.
    return false;
}

bool CTextFileRead::read_line(CStdStr<wchar_t>& out)
{
    out.clear();
    if (!is_open() || finished_)
        return false;
    // The final line is returned even when take_line reaches the end, and finished_ makes the next
    // call return false: the text "a\n" gives "a", then "", then false.
    finished_ = !take_line(out);
    return true;
}

bool CTextFileRead::read_text(CStdStr<wchar_t>& out, const CStdStr<wchar_t>& separator)
{
    out.clear();
    if (!is_open())
        return false;
    CStdStr<wchar_t> line;
    bool first = true;
    // Lines "a" and "b" with separator L" " give "a b"; a trailing line end adds a separator and
    // an empty line.
    while (read_line(line)) {
        if (!first)
            out += separator;
        out += line;
        first = false;
    }
    return true;
}
