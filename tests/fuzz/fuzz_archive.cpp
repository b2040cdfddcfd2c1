// The configuration archive reader on outside bytes. The first byte picks how
// deep the rest reaches: 0 the file as stored (cipher, gzip, text), 1 the rest
// encrypted under the archive key (gzip and text), 2 the rest compressed and
// encrypted (the text reader alone).
#include "foundation/builtin_secrets.h"
#include "foundation/config_file.h"
#include "foundation/crypto.h"

#include <cstdint>
#include <cstdlib>

namespace
{

class fuzz_config : public CBase_ConfigFile
{
  public:
    FlaggedVar<CStdStr<wchar_t>> text;
    FlaggedVar<CStdStr<wchar_t>> ranged;
    FlaggedVar<bool> flag;
    FlaggedVar<unsigned int> number;

    fuzz_config() { initialize(); }
    const config_defaults_ref& defaults_instance() override
    {
        static config_defaults_ref none(nullptr);
        return none;
    }
    std::pair<config_sort_cache*, config_name_table*> register_variables() override
    {
        static config_sort_cache cache;
        static config_name_table table;
        register_variable(text, table, L"TEXT");
        register_variable(ranged, table, L"RANGED");
        register_variable(flag, table, L"FLAG");
        register_variable(number, table, L"NUMBER");
        ranged.set_range(L"b", L"y");
        number.set_range(5, 500);
        return {&cache, &table};
    }
    void set_defaults() override
    {
        text.set(L"default");
        ranged.set(L"m");
        flag.set(false);
        number.set(50);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t mode = size ? data[0] % 3 : 0;
    byte_vector rest(data + (size ? 1 : 0), data + size);
    const builtin_secrets& s = builtin_secrets__get();
    if (mode == 1)
        rest = crypto__twofish_cbc_encrypt(rest, s.archive_key, s.archive_iv);
    else if (mode == 2)
        rest = crypto__compress_encrypt(rest, 6, s.archive_key, s.archive_iv);

    fuzz_config cfg;
    if (cfg.parse_archive(rest)) {
        // whatever was read must write back and read again to the same values
        const CStdStr<wchar_t> first = cfg.archive_text();
        const std::string utf8 = ss_wide_to_utf8(first);
        const byte_vector again =
            crypto__compress_encrypt(byte_vector(utf8.begin(), utf8.end()), 9, s.archive_key, s.archive_iv);
        fuzz_config back;
        if (!back.parse_archive(again) || back.archive_text() != first)
            std::abort();
    }
    return 0;
}
