#pragma once
// One rich log line: an ordered list of owned chunks, each a piece of text or a
// change of style (colour by value, by name or by reference, font size, font
// face) that applies to the text after it. Drawing belongs to the client's log
// view; here a line only exposes its chunks, its plain text and its wire form.
#include "foundation/std_str.h"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

class Network_Packet;

class logbuf
{
  public:
    // Wire and type_id values of the chunk kinds.
    enum kind : uint8_t {
        kind__fontface = 0,
        kind__fontsize = 1,
        kind__color_named = 2,
        kind__color = 3,
        kind__color_ptr = 4,
        kind__text = 5,
        kind__format = 6,
    };

    // Red, green and blue 0..255, alpha 0..1.
    struct color_value {
        double red = 0.0;
        double green = 0.0;
        double blue = 0.0;
        double alpha = 1.0;
        bool operator==(const color_value&) const = default;
    };

    class abstracted
    {
      public:
        virtual ~abstracted() = default;
        // Empty for the style chunks.
        virtual CStdStr<wchar_t> plain_text() const;
        virtual uint8_t type_id() const = 0;
        virtual std::unique_ptr<abstracted> clone() const = 0;
        // Appends the kind byte and the payload of this chunk.
        virtual void write_packet(Network_Packet& packet) const = 0;
    };

    class fontface : public abstracted
    {
      public:
        explicit fontface(std::wstring face_name) : face(std::move(face_name)) {}
        uint8_t type_id() const override { return kind__fontface; }
        std::unique_ptr<abstracted> clone() const override;
        void write_packet(Network_Packet& packet) const override;
        std::wstring face;
    };

    class fontsize : public abstracted
    {
      public:
        explicit fontsize(double points) : size(points) {}
        uint8_t type_id() const override { return kind__fontsize; }
        std::unique_ptr<abstracted> clone() const override;
        void write_packet(Network_Packet& packet) const override;
        double size;
    };

    class color_named : public abstracted
    {
      public:
        explicit color_named(std::wstring color_name) : name(std::move(color_name)) {}
        uint8_t type_id() const override { return kind__color_named; }
        std::unique_ptr<abstracted> clone() const override;
        void write_packet(Network_Packet& packet) const override;
        std::wstring name;
    };

    class color : public abstracted
    {
      public:
        explicit color(const color_value& v) : value(v) {}
        color(int red, int green, int blue) : value{double(red), double(green), double(blue), 1.0} {}
        uint8_t type_id() const override { return kind__color; }
        std::unique_ptr<abstracted> clone() const override;
        void write_packet(Network_Packet& packet) const override;
        color_value value;
    };

    // Borrows a colour owned elsewhere: it must outlive every line holding the
    // chunk, and a change of it shows the next time such a line is drawn or sent.
    class color_ptr : public abstracted
    {
      public:
        explicit color_ptr(const color_value* v) : value(v) {}
        uint8_t type_id() const override { return kind__color_ptr; }
        std::unique_ptr<abstracted> clone() const override;
        void write_packet(Network_Packet& packet) const override;
        const color_value* value;
    };

    class text : public abstracted
    {
      public:
        text() = default;
        text(const std::wstring& s) : content(s) {}
        text(std::wstring&& s) : content(std::move(s)) {}
        text(const wchar_t* s) : content(s ? s : L"") {}
        // Narrow text is UTF-8.
        text(const std::string& utf8) { set__utf8(utf8); }
        text(const char* utf8) { set__utf8(utf8 ? utf8 : ""); }
        // Anything else (numbers, ...) as a wide stream prints it by default.
        template <typename T>
        requires(!std::convertible_to<const T&, std::wstring> &&
                 !std::convertible_to<const T&, std::string> &&
                 !std::convertible_to<const T&, const wchar_t*> &&
                 !std::convertible_to<const T&, const char*>) explicit text(const T& value)
        {
            std::wostringstream os;
            os.imbue(std::locale::classic());
            os << value;
            content = os.str();
        }
        void set__utf8(const std::string& utf8);
        CStdStr<wchar_t> plain_text() const override { return content; }
        uint8_t type_id() const override { return kind__text; }
        std::unique_ptr<abstracted> clone() const override;
        void write_packet(Network_Packet& packet) const override;
        std::wstring content;
    };

    // printf-style, formatted at once (cut like CStdStr::FormatV); stored as a
    // text chunk when appended.
    class format : public abstracted
    {
      public:
        explicit format(const wchar_t* fmt, ...);
        CStdStr<wchar_t> plain_text() const override { return content; }
        uint8_t type_id() const override { return kind__format; }
        std::unique_ptr<abstracted> clone() const override;
        void write_packet(Network_Packet& packet) const override;
        std::wstring content;
    };

    logbuf() = default;
    logbuf(const logbuf& other);
    logbuf(logbuf&&) noexcept = default;
    logbuf& operator=(const logbuf& other);
    logbuf& operator=(logbuf&&) noexcept = default;
    ~logbuf() = default;

    // Stores a clone of the chunk; returns the line so appends chain.
    logbuf& append(const abstracted& chunk);
    logbuf& append__text(const text& chunk) { return append(chunk); }
    void clear() { items.clear(); }
    const std::vector<std::unique_ptr<abstracted>>& chunks() const { return items; }
    CStdStr<wchar_t> to_text() const;

    // Wire form: u32 chunk count, then per chunk a kind byte and its payload.
    void write_packet(Network_Packet& packet) const;
    // Replaces the chunks by one line read at the packet's cursor. On false the
    // chunks read before the fault stay; the caller treats the message as bad.
    bool read_packet(Network_Packet& packet);

  private:
    std::vector<std::unique_ptr<abstracted>> items;
};

// Every part that logs is handed one of these; with carry_style set, a receiver
// that cuts the line at its line breaks repeats the last colour, font face and
// font size at the start of each continuation line.
using process__log_accessor = std::function<void(const logbuf& line, bool carry_style)>;

// One line kept as its wire form, gzipped (level 6) only when that is strictly
// smaller. Empty (no bytes) stands for an empty line.
class logbuf__compressed
{
  public:
    logbuf__compressed() = default;
    explicit logbuf__compressed(const logbuf& line) { assign(line); }
    logbuf__compressed(const logbuf__compressed& other);
    logbuf__compressed(logbuf__compressed&& other) noexcept;
    logbuf__compressed& operator=(const logbuf__compressed& other);
    logbuf__compressed& operator=(logbuf__compressed&& other) noexcept;
    ~logbuf__compressed() = default;

    void assign(const logbuf& line);
    void pack__with_packet(const logbuf& line, Network_Packet& scratch);
    // False when the stored bytes do not decode; the chunks decoded before the
    // fault stay in the line.
    bool unpack(logbuf& line) const;
    bool unpack__with_packet(logbuf& line, Network_Packet& scratch) const;
    CStdStr<wchar_t> to_text() const;
    CStdStr<wchar_t> to_text__with_packet(Network_Packet& scratch) const;
    void release();

    std::unique_ptr<uint8_t[]> bytes;
    uint8_t compressed = 0;
    uint32_t size = 0;

  private:
    void keep(const uint8_t* data, size_t count, uint8_t is_compressed);
};

// The names of the level colours, bound to real colours by the log view.
const CStdStr<wchar_t>& log_tag__NORMAL();
const CStdStr<wchar_t>& log_tag__ERROR();
const CStdStr<wchar_t>& log_tag__WARNING();
const CStdStr<wchar_t>& log_tag__TIMESTAMP();
void log_tags__prime();

// The prefix every log line starts with: the coloured local date-time, then
// " >> ", the header and " --> " in the tag's colour. The caller appends its
// message.
logbuf logbuf__tagged_line(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& tag);
logbuf logbuf__NORMAL(const CStdStr<wchar_t>& header);
logbuf logbuf__ERROR(const CStdStr<wchar_t>& header);
logbuf logbuf__WARNING(const CStdStr<wchar_t>& header);

// "Class::method()" or "Class::method(...)" cut from the compiler's signature
// text of the enclosing function; never the parameters. Inside a lambda the
// name is "operator()" and the header names the enclosing function. One rule
// with console_trace__function_signature, so both channels name a function alike.
std::string logbuf__function_signature(const char* function_name, const char* signature);
CStdStr<wchar_t> logbuf__function_header(const char* function_name, const char* signature);

// The header of the function this appears in.
#define LOGBUF__HEADER() logbuf__function_header(__FUNCTION__, __PRETTY_FUNCTION__)
