/*
 * Unpacks a gzip bundle in memory and walks its tar entries to find the regular file whose last
 * path component matches the requested name. GNU long-name (`L`) and pax (`x`) entries pass their
 * name on to the entry that follows them. `replace_program` checks that the target is a regular
 * file that this user may replace, then writes the new content atomically with the old permission
 * bits.
 */
#include "platform/updater/bundle.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "common/os_error.h"
#include "platform/files/atomic_write.h"

namespace kelto::updater {

namespace {

Result<std::string> gunzip(std::string_view data) {
    z_stream z{};
    // Adding 16 to `MAX_WBITS` makes zlib expect a gzip header and trailer rather than a zlib
    // wrapper.
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return fail("the update bundle cannot be unpacked");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    std::string out;
    char buf[1 << 16];
    int rc = Z_OK;
    while (true) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
        // Output beyond `kMaxProgramBytes` plus 1 MiB stops the loop; since `rc` is then not
        // `Z_STREAM_END`, it is reported as an incomplete archive.
        if (out.size() > kMaxProgramBytes + (std::size_t(1) << 20)) rc = Z_MEM_ERROR;
        // Concatenated gzip members are inflated one after another; the loop ends with
        // `Z_STREAM_END` only when the last member ends exactly at the end of the input.
        if (rc == Z_STREAM_END && z.avail_in > 0) rc = inflateReset(&z);  // another gzip member
        else if (rc == Z_STREAM_END || rc != Z_OK) break;
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return fail("the update bundle is not a complete gzip archive");
    return out;
}

// Tar text fields are NUL-padded but carry no NUL when full, so `strnlen` caps the length at the
// field width.
std::string field(const char* p, std::size_t n) { return std::string(p, strnlen(p, n)); }

// Skips leading spaces and stops at the first non-octal byte, such as the NUL or space terminator;
// for example, "00000001750" gives 1000. It fails only when there is no digit at all.
bool octal(const char* p, std::size_t n, std::uint64_t& out) {
    out = 0;
    std::size_t i = 0;
    while (i < n && p[i] == ' ') ++i;
    bool any = false;
    for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
        out = out * 8 + static_cast<std::uint64_t>(p[i] - '0');
        any = true;
    }
    return any;
}

// Trailing slashes are dropped first, so "a/b/prog/" gives "prog".
std::string last_component(std::string name) {
    while (!name.empty() && name.back() == '/') name.pop_back();
    auto slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// The "path" record of a pax header, if any.
std::string pax_path(std::string_view records) {
    // Each record reads "LEN key=value\n", where LEN counts the whole record, so "12 path=a/b\n"
    // yields the key-value text "path=a/b". A later path record wins.
    std::string found;
    while (!records.empty()) {
        auto space = records.find(' ');
        if (space == std::string_view::npos) break;
        std::size_t len = 0;
        for (char c : records.substr(0, space)) len = len * 10 + static_cast<std::size_t>(c - '0');
        // A length that does not reach past its own digits, or that runs beyond the remaining
        // text, ends the scan and keeps the path found so far.
        if (len <= space || len > records.size()) break;
        std::string_view kv = records.substr(space + 1, len - space - 2);
        if (kv.substr(0, 5) == "path=") found = std::string(kv.substr(5));
        records.remove_prefix(len);
    }
    return found;
}

}  // namespace

Result<std::string> program_from_bundle(std::string_view bundle, std::string_view file_name) {
    auto tar = gunzip(bundle);
    if (!tar) return std::move(tar).take_error();
    std::string_view rest = *tar;
    std::string long_name;
    // Each entry is a 512-byte header followed by its body, padded to a multiple of 512; an
    // all-zero header ends the archive.
    while (rest.size() >= 512) {
        const char* h = rest.data();
        if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
        std::uint64_t size = 0;
        if (!octal(h + 124, 12, size)) return fail("the update bundle is not a valid tar archive");
        // For example, a size of 1000 pads to 1024.
        const std::size_t padded = static_cast<std::size_t>((size + 511) / 512 * 512);
        // Subtracting 512 cannot underflow because the loop guarantees at least 512 bytes remain.
        if (size > rest.size() - 512 || padded > rest.size() - 512)
            return fail("the update bundle is cut short");
        std::string_view body = rest.substr(512, static_cast<std::size_t>(size));
        const char type = h[156];
        std::string name = field(h, 100);
        // A ustar prefix field (155 bytes at offset 345) is joined in front of the name with a
        // slash.
        if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345]) name = field(h + 345, 155) + "/" + name;
        // A name carried over from an `L` or `x` entry overrides this header's name; `exchange`
        // clears it, so it applies to one entry only.
        if (!long_name.empty()) name = std::exchange(long_name, {});
        rest.remove_prefix(512 + padded);
        if (type == 'L') {
            long_name = field(body.data(), body.size());
        } else if (type == 'x') {
            long_name = pax_path(body);
        } else if ((type == '0' || type == '\0') && last_component(name) == file_name) {
            return std::string(body);
        }
    }
    return fail("the update bundle holds no file named " + std::string(file_name));
}

Status replace_program(const std::filesystem::path& program, std::string_view content) {
    struct stat st {};
    if (::stat(program.c_str(), &st) != 0) return fail("cannot update " + program.string() + ": " + os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("cannot update " + program.string() + ": it is not a regular file");
    const std::filesystem::path folder = program.parent_path();
    // The temporary file is created in the folder and renamed there, so the folder needs write and
    // search permission as well.
    if (::access(program.c_str(), W_OK) != 0 || ::access(folder.c_str(), W_OK | X_OK) != 0)
        return fail("cannot update " + program.string() +
                    ": this user may not replace it, as when a package manager installed it; "
                    "update the package with that package manager instead (on Debian: sudo apt install --only-upgrade kelto)");
    Status written = files::write_file_atomically(
        program, content, {.unique_temp = true, .mode = st.st_mode & 07777, .sync_folder = true});
    if (!written) return fail("cannot update " + program.string() + ": " + written.error());
    return {};
}

}  // namespace kelto::updater
