/*
 * Implements the chunk kinds of a rich log line, copying a line by cloning each chunk, its wire
 * form, its stored form and the tag-coloured line prefixes. A line is written as a u32 chunk count
 * followed by each chunk's kind byte and payload, and read_packet rebuilds chunks from those kind
 * bytes. color_ptr and format write the kinds of color and text, so they come back as those.
 * logbuf__compressed packs a line through a scratch Network_Packet, keeping the gzipped frame only
 * when it is smaller, and unpacks through the same frame and payload buffers. The tag strings are
 * built once on first use and never freed.
 */
#include "foundation/logbuf.h"

#include "foundation/console_trace.h"
#include "foundation/crypto.h"
#include "foundation/date_time.h"
#include "foundation/encoding.h"
#include "foundation/network_packet.h"

#include <cstdarg>
#include <cstring>

// ---- chunks ---------------------------------------------------------------

CStdStr<wchar_t> logbuf::abstracted::plain_text() const
{
    // The base gives an empty string, so the style chunks add nothing to to_text; text and format
    // override it.
    return {};
}

std::unique_ptr<logbuf::abstracted> logbuf::fontface::clone() const
{
    return std::make_unique<fontface>(*this);
}
std::unique_ptr<logbuf::abstracted> logbuf::fontsize::clone() const
{
    return std::make_unique<fontsize>(*this);
}
std::unique_ptr<logbuf::abstracted> logbuf::color_named::clone() const
{
    return std::make_unique<color_named>(*this);
}
std::unique_ptr<logbuf::abstracted> logbuf::color::clone() const
{
    return std::make_unique<color>(*this);
}
std::unique_ptr<logbuf::abstracted> logbuf::color_ptr::clone() const
{
    return std::make_unique<color_ptr>(*this);
}
std::unique_ptr<logbuf::abstracted> logbuf::text::clone() const
{
    return std::make_unique<text>(*this);
}
// A line never holds a format chunk: its text is all that is kept.
std::unique_ptr<logbuf::abstracted> logbuf::format::clone() const
{
    return std::make_unique<text>(content);
}

void logbuf::text::set__utf8(const std::string& utf8)
{
    content = ss_utf8_to_wide(utf8);
}

logbuf::format::format(const wchar_t* fmt, ...)
{
    CStdStr<wchar_t> out;
    va_list ap;
    // va_start and va_end bracket the single FormatV call, and the list is consumed there and not
    // kept.
    va_start(ap, fmt);
    out.FormatV(fmt, ap);
    va_end(ap);
    content = std::move(out);
}

static void write_color(Network_Packet& packet, const logbuf::color_value& v)
{
    // The kind byte is followed by four f64 values of 8 bytes each, 33 bytes in all; read_packet
    // relies on this when it checks for 32 bytes after the kind byte.
    packet.write(uint8_t(logbuf::kind__color), v.red, v.green, v.blue, v.alpha);
}

void logbuf::fontface::write_packet(Network_Packet& packet) const
{
    packet.write(uint8_t(kind__fontface), face);
}
void logbuf::fontsize::write_packet(Network_Packet& packet) const
{
    packet.write(uint8_t(kind__fontsize), size);
}
void logbuf::color_named::write_packet(Network_Packet& packet) const
{
    packet.write(uint8_t(kind__color_named), name);
}
void logbuf::color::write_packet(Network_Packet& packet) const
{
    write_color(packet, value);
}
// The receiver gets the value as it is now; it cannot follow the pointer.
void logbuf::color_ptr::write_packet(Network_Packet& packet) const
{
    // A null pointer sends the default color_value, which is black with alpha 1.
    write_color(packet, value ? *value : color_value{});
}
void logbuf::text::write_packet(Network_Packet& packet) const
{
    packet.write(uint8_t(kind__text), content);
}
void logbuf::format::write_packet(Network_Packet& packet) const
{
    // Written as kind__text, so a receiver rebuilds a format chunk as a text chunk.
    packet.write(uint8_t(kind__text), content);
}

// ---- the line ---------------------------------------------------------------

logbuf::logbuf(const logbuf& other)
{
    // Each chunk is cloned, so the copy owns its own chunks, but a cloned color_ptr still points
    // at the same borrowed colour.
    items.reserve(other.items.size());
    for (const auto& c : other.items)
        items.push_back(c->clone());
}

logbuf& logbuf::operator=(const logbuf& other)
{
    if (this != &other) {
        // The clones are built in a separate vector and swapped in at the end, so the target keeps
        // its old chunks if a clone throws.
        std::vector<std::unique_ptr<abstracted>> copy;
        copy.reserve(other.items.size());
        for (const auto& c : other.items)
            copy.push_back(c->clone());
        items.swap(copy);
    }
    return *this;
}

logbuf& logbuf::append(const abstracted& chunk)
{
    // The clone is what turns an appended format chunk into a text chunk.
    items.push_back(chunk.clone());
    return *this;
}

CStdStr<wchar_t> logbuf::to_text() const
{
    CStdStr<wchar_t> out;
    for (const auto& c : items)
        out += c->plain_text();
    return out;
}

void logbuf::write_packet(Network_Packet& packet) const
{
    // The count is cast to u32, the width read_packet expects.
    packet.write(static_cast<uint32_t>(items.size()));
    for (const auto& c : items)
        c->write_packet(packet);
}

bool logbuf::read_packet(Network_Packet& packet)
{
    items.clear();
    uint32_t count = 0;
    if (!packet.read(count))
        return false;
    // Nothing is reserved from the count, so a count larger than the data fails at the first kind
    // byte that is missing rather than allocating.
    for (uint32_t i = 0; i < count; ++i) {
        uint8_t kind = 0;
        if (!packet.read(kind))
            return false;
        // kind__color_ptr and kind__format never appear on the wire, so like any other unknown
        // kind they reach the default and fail.
        switch (kind) {
        case kind__fontface:
        case kind__color_named:
        // Font face, colour name and text all carry a single string payload, so they share one
        // read and differ only in the chunk they build.
        case kind__text: {
            std::wstring s;
            if (!packet.read(s))
                return false;
            if (kind == kind__fontface)
                items.push_back(std::make_unique<fontface>(std::move(s)));
            else if (kind == kind__color_named)
                items.push_back(std::make_unique<color_named>(std::move(s)));
            else
                items.push_back(std::make_unique<text>(std::move(s)));
            break;
        }
        case kind__fontsize: {
            double size = 0;
            if (!packet.read(size))
                return false;
            items.push_back(std::make_unique<fontsize>(size));
            break;
        }
        case kind__color: {
            // all four or nothing, so a short colour consumes no bytes
            if (packet.remaining() < 32)
                return false;
            // These four reads cannot fail, because the 32-byte check above covers four 8-byte
            // values.
            color_value v;
            packet.read(v.red);
            packet.read(v.green);
            packet.read(v.blue);
            packet.read(v.alpha);
            items.push_back(std::make_unique<color>(v));
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

// ---- stored form ------------------------------------------------------------

logbuf__compressed::logbuf__compressed(const logbuf__compressed& other)
{
    // The copy gets its own byte array; an empty source leaves it empty through keep.
    keep(other.bytes.get(), other.size, other.compressed);
}

logbuf__compressed::logbuf__compressed(logbuf__compressed&& other) noexcept
    : bytes(std::move(other.bytes)), compressed(other.compressed), size(other.size)
{
    // A moved-from object is left with no bytes, so it reads back as an empty line.
    other.compressed = 0;
    other.size = 0;
}

logbuf__compressed& logbuf__compressed::operator=(const logbuf__compressed& other)
{
    if (this != &other)
        keep(other.bytes.get(), other.size, other.compressed);
    return *this;
}

logbuf__compressed& logbuf__compressed::operator=(logbuf__compressed&& other) noexcept
{
    if (this != &other) {
        bytes = std::move(other.bytes);
        compressed = other.compressed;
        size = other.size;
        other.compressed = 0;
        other.size = 0;
    }
    return *this;
}

void logbuf__compressed::release()
{
    bytes.reset();
    compressed = 0;
    size = 0;
}

void logbuf__compressed::keep(const uint8_t* data, size_t count, uint8_t is_compressed)
{
    release();
    // A zero count stores nothing, which is how an empty line is kept; a count above UINT32_MAX
    // also leaves the object empty, because size is 32 bits.
    if (count == 0 || count > UINT32_MAX)
        return;
    bytes = std::make_unique<uint8_t[]>(count);
    std::memcpy(bytes.get(), data, count);
    compressed = is_compressed;
    size = static_cast<uint32_t>(count);
}

void logbuf__compressed::assign(const logbuf& line)
{
    // A fresh packet on every call; pack__with_packet lets a caller reuse one packet's buffers
    // across many lines.
    Network_Packet scratch;
    pack__with_packet(line, scratch);
}

void logbuf__compressed::pack__with_packet(const logbuf& line, Network_Packet& scratch)
{
    release();
    scratch.reset();
    // reset sets the cursor to 0, so write's compact drops nothing; gzip writes into frame, and
    // when gzip fails or its output is not smaller, the raw payload is kept with compressed 0.
    line.write_packet(scratch);
    // Gzip's own header and trailer outweigh the gain on short lines.
    if (crypto__gzip_into(scratch.payload, scratch.frame, 6) && scratch.frame.size() < scratch.payload.size())
        keep(scratch.frame.data(), scratch.frame.size(), 1);
    else
        keep(scratch.payload.data(), scratch.payload.size(), 0);
}

bool logbuf__compressed::unpack(logbuf& line) const
{
    Network_Packet scratch;
    return unpack__with_packet(line, scratch);
}

bool logbuf__compressed::unpack__with_packet(logbuf& line, Network_Packet& scratch) const
{
    // The line is cleared first, and a store of size 0 yields an empty line with true.
    line.clear();
    if (size == 0)
        return true;
    scratch.reset();
    // Compressed bytes go into frame and are unzipped into payload; plain bytes go straight to
    // payload, and the cursor is already 0 from reset.
    if (compressed) {
        scratch.frame.assign(bytes.get(), bytes.get() + size);
        if (!crypto__gunzip_into(scratch.frame, scratch.payload))
            return false;
    } else {
        scratch.payload.assign(bytes.get(), bytes.get() + size);
    }
    return line.read_packet(scratch);
}

CStdStr<wchar_t> logbuf__compressed::to_text() const
{
    Network_Packet scratch;
    return to_text__with_packet(scratch);
}

CStdStr<wchar_t> logbuf__compressed::to_text__with_packet(Network_Packet& scratch) const
{
    logbuf line;
    // The result of unpack is ignored, so damaged bytes give the text of the chunks decoded before
    // the fault.
    unpack__with_packet(line, scratch);
    return line.to_text();
}

// ---- tags and tagged lines --------------------------------------------------
// Never destroyed: a thread may still write a line while exit() runs the
// static destructors.

const CStdStr<wchar_t>& log_tag__NORMAL()
{
    // A function-local static is initialised once, even when threads race on the first call.
    static const CStdStr<wchar_t>& tag = *new CStdStr<wchar_t>(L"NORMAL");
    return tag;
}
const CStdStr<wchar_t>& log_tag__ERROR()
{
    static const CStdStr<wchar_t>& tag = *new CStdStr<wchar_t>(L"ERROR");
    return tag;
}
const CStdStr<wchar_t>& log_tag__WARNING()
{
    static const CStdStr<wchar_t>& tag = *new CStdStr<wchar_t>(L"WARNING");
    return tag;
}
const CStdStr<wchar_t>& log_tag__TIMESTAMP()
{
    static const CStdStr<wchar_t>& tag = *new CStdStr<wchar_t>(L"TIMESTAMP");
    return tag;
}

void log_tags__prime()
{
    // Calling each accessor builds all four strings now, so later calls only return the existing
    // objects.
    log_tag__NORMAL();
    log_tag__ERROR();
    log_tag__WARNING();
    log_tag__TIMESTAMP();
}

logbuf logbuf__tagged_line(const CStdStr<wchar_t>& header, const CStdStr<wchar_t>& tag)
{
    CDateTime now(false);
    now.SetNowLocal();
    logbuf line;
    // For header L"A::f()" and the ERROR tag, this gives four chunks: TIMESTAMP colour, the
    // date-time text, ERROR colour, and the text " >> A::f() --> ".
    line.append(logbuf::color_named(log_tag__TIMESTAMP()))
        .append(logbuf::text(now.ToText(true, true)))
        .append(logbuf::color_named(tag))
        .append(logbuf::text(L" >> " + header + L" --> "));
    return line;
}

logbuf logbuf__NORMAL(const CStdStr<wchar_t>& header)
{
    return logbuf__tagged_line(header, log_tag__NORMAL());
}
logbuf logbuf__ERROR(const CStdStr<wchar_t>& header)
{
    return logbuf__tagged_line(header, log_tag__ERROR());
}
logbuf logbuf__WARNING(const CStdStr<wchar_t>& header)
{
    return logbuf__tagged_line(header, log_tag__WARNING());
}

// ---- headers ----------------------------------------------------------------

std::string logbuf__function_signature(const char* function_name, const char* signature)
{
    return console_trace__function_signature(function_name, signature);
}

CStdStr<wchar_t> logbuf__function_header(const char* function_name, const char* signature)
{
    return console_trace__function_header(function_name, signature);
}
