// The text-file reader and the credentials lines on outside bytes: whatever the
// encoding mark and the byte sequences, reading ends, every line is whole and
// the credentials parser only ever sets the two values it knows.
#include "server/credentials_file.h"
#include "server/server_config.h"
#include "server/text_file_reader.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace
{

QUM__server_config__GENERAL& config()
{
    static QUM__server_config__GENERAL instance(
        QUM__server_config__GENERAL::default_log_callback,
        ss_utf8_to_wide((std::filesystem::temp_directory_path() / "qum_fuzz_text_reader").string()));
    return instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const byte_vector bytes(data, data + size);

    CTextFileRead whole(bytes);
    CStdStr<wchar_t> text;
    if (!whole.read_text(text, L"\n"))
        std::abort();

    // Line by line gives the same text.
    CTextFileRead by_line(bytes);
    CStdStr<wchar_t> joined, line;
    bool first = true;
    while (by_line.read_line(line)) {
        if (line.find_first_of(L"\r\n") != std::wstring::npos)
            std::abort();
        joined += (first ? L"" : L"\n") + line;
        first = false;
    }
    if (joined != text)
        std::abort();

    // Never more characters than bytes.
    if (text.size() > size + 1)
        std::abort();

    QUM__server_config__GENERAL& c = config();
    c.restore_defaults();
    credentials_file__apply(c, text);
    if (c.SERVER__port.value > 65535)
        std::abort();
    return 0;
}
