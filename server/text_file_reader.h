#pragma once
// A buffered reader of small text files that finds the encoding by the
// byte-order mark (UTF-16 little- or big-endian, UTF-8; without one every byte
// is a character of the same value) and returns the text line by line. Lines
// end at CR LF, LF or a lone CR. Malformed sequences become U+FFFD; nothing
// here throws on bad bytes.
#include "foundation/encoding.h"
#include "foundation/std_str.h"

#include <cstdint>
#include <istream>
#include <memory>
#include <string>

class CTextFileBase
{
  public:
    enum encoding_kind { encoding__8bit, encoding__utf16_be, encoding__utf16_le, encoding__utf8 };

    CTextFileBase() = default;
    CTextFileBase(const CTextFileBase&) = delete;
    CTextFileBase& operator=(const CTextFileBase&) = delete;
    virtual ~CTextFileBase() = default;

    bool is_open() const { return stream != nullptr && open_; }
    encoding_kind encoding() const { return encoding_; }
    virtual void close();

  protected:
    std::unique_ptr<std::istream> stream;
    bool open_ = false;
    encoding_kind encoding_ = encoding__8bit;
};

class CTextFileRead : public CTextFileBase
{
  public:
    static constexpr size_t buffer_size = 1024;

    // The path is UTF-8.
    explicit CTextFileRead(const std::string& path);
    // Reads bytes already in memory as if they were the file.
    explicit CTextFileRead(const byte_vector& bytes);
    ~CTextFileRead() override;

    // The rest of the text, its lines joined by `separator`; false when not open.
    bool read_text(CStdStr<wchar_t>& out, const CStdStr<wchar_t>& separator);
    // The next line without its line end; false when not open or nothing is
    // left (a final line end is followed by one more, empty line).
    bool read_line(CStdStr<wchar_t>& out);

  private:
    void detect_encoding();
    bool fill();
    bool next_byte(uint8_t& byte);
    bool next_unit16(uint32_t& unit);
    bool decode_char(wchar_t& ch);
    bool decode_utf8(wchar_t& ch);
    bool decode_utf16(wchar_t& ch);
    bool next_char(wchar_t& ch);
    // True when the line ended at a line end, false at the end of the file.
    bool take_line(CStdStr<wchar_t>& out);

    uint8_t buffer_[buffer_size];
    size_t filled_ = 0;
    size_t position_ = 0;
    bool eof_ = false;
    bool finished_ = false; // the last line ended at the end of the file
    bool has_pushed_char_ = false;
    wchar_t pushed_char_ = 0;
    // A byte or code unit read ahead that belongs to the next character.
    bool has_pending_unit_ = false;
    uint32_t pending_unit_ = 0;
};
