/*
 * Exercises the download client and its file writer without any server. Words and enum values are
 * first converted in both directions. The client then fetches local paths through the file
 * protocol, and the tests compare the returned status, the transfer record, the counters and the
 * bytes the writer received; refusals and cancels are expected as exceptions, missing files as a
 * plain 404. The last tests drive the file writer by hand, in the order reset, write, finish,
 * unpack, with packed input made by the xz tool.
 */
#include "platform/tvklink/http.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include <gtest/gtest.h>

#include "platform/tvkcore/syncers.hpp"
#include "tests/common/test-env.hpp"

namespace {

using tvk_test::run_command;
using tvk_test::shell_quote;
using tvk_test::temp_dir_t;
using tvk_test::write_text_file;

// One row checks both directions: word must parse to value, and value must print as canonical,
// which differs from word where the input has capitals or spaces.
struct name_case_t {
    const char* word;
    int value;
    const char* canonical;
};

TEST(NameTables, WordsAndValuesBothWays) {
    // Parsing ignores case and surrounding blanks: " https " gives 1, and 1 prints as "https".
    const name_case_t protos[] = {{"http", 0, "http"}, {"HTTPS", 1, "https"}, {"ftp", 2, "ftp"},   {"Ftps", 3, "ftps"},
                                  {"sftp", 4, "sftp"}, {"scp", 5, "scp"},     {"file", 6, "file"}, {" https ", 1, "https"}};
    for (const auto& c : protos) {
        EXPECT_EQ(net_n::proto_name(c.word), c.value) << c.word;
        // The cast picks the overload: a string argument is parsed to a number, an enum argument
        // is turned back into its word.
        EXPECT_STREQ(net_n::proto_name(static_cast<net_n::net_proto>(c.value)), c.canonical);
    }
    const name_case_t certs[] = {{"any", 0, "any"}, {"valid", 1, "valid"}, {"TARVIK", 2, "tarvik"}, {"custom", 3, "custom"}};
    for (const auto& c : certs) {
        EXPECT_EQ(net_n::cert_mode(c.word), c.value) << c.word;
        EXPECT_STREQ(net_n::cert_mode(static_cast<net_n::cert_mode_t>(c.value)), c.canonical);
    }
    const name_case_t sshs[] = {{"pwd", 0, "pwd"}, {"PubKey", 1, "pubkey"}};
    for (const auto& c : sshs) {
        EXPECT_EQ(net_n::ssh_mode(c.word), c.value) << c.word;
        EXPECT_STREQ(net_n::ssh_mode(static_cast<net_n::ssh_mode_t>(c.value)), c.canonical);
    }
}

TEST(NameTables, UnknownWordsAndValuesThrow) {
    // Near misses matter here: "http2" and "https:" begin with a known word, so a parser that
    // compared only prefixes would accept them.
    for (const char* w : {"", "gopher", "http2", "https:", "ftpes"})
        EXPECT_THROW(net_n::proto_name(w), exceptions::parse_exception_shell_t) << w;
    for (const char* w : {"", "none", "anyway"})
        EXPECT_THROW(net_n::cert_mode(w), exceptions::parse_exception_shell_t) << w;
    for (const char* w : {"", "password", "key"})
        EXPECT_THROW(net_n::ssh_mode(w), exceptions::parse_exception_shell_t) << w;
    // These values lie just outside the tables: 7 follows file at 6, -1 precedes any at 0, and 2
    // follows pubkey at 1.
    EXPECT_THROW(net_n::proto_name(static_cast<net_n::net_proto>(7)), exceptions::parse_exception_shell_t);
    EXPECT_THROW(net_n::cert_mode(static_cast<net_n::cert_mode_t>(-1)), exceptions::parse_exception_shell_t);
    EXPECT_THROW(net_n::ssh_mode(static_cast<net_n::ssh_mode_t>(2)), exceptions::parse_exception_shell_t);
}

// The file protocol needs no server: the same client code paths (writers,
// status mapping, record, counters) run against the local file system.
struct file_case_t {
    const char* name;
    std::string content;
};

TEST(FileProtocol, FetchesIntoStringAndFile) {
    temp_dir_t dir;
    std::string big(300000, '\0');
    // The pattern starts with a zero byte and contains more of them, so code that treated the body
    // as a C string would lose data.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) >> 3);
    const file_case_t cases[] = {{"empty", ""}, {"small.txt", "hello\n"}, {"with space.bin", big}};
    http::stat_t stat;
    // One client and one counter block serve all the transfers, so the totals checked after the
    // loop also show that a client can be used again.
    net_n::http_t client(boost::function<bool()>(), &stat, "test");
    client.use_proto(net_n::proto_file);
    kern::syncers::rwlock_t lock;
    for (const auto& c : cases) {
        write_text_file(dir.sub(std::string("srv/") + c.name), c.content);
        net_n::http_t::info_t info(&lock, c.name);
        net_n::http_string_writer_t s;
        // The file protocol takes an empty host and the full local path. An empty file is still a
        // 200, not an error.
        EXPECT_EQ(client.talk(s, "", dir.sub(std::string("srv/") + c.name), &info, "", "", ""), 200) << c.name;
        EXPECT_EQ(s.data(), c.content) << c.name;
        EXPECT_EQ(info.received, c.content.size());
        EXPECT_EQ(info.state, 2);
        EXPECT_EQ(info.cdn_host, "");

        net_n::http_file_writer_t f(dir.sub(std::string("out-") + c.name));
        EXPECT_EQ(client.talk(f, "", dir.sub(std::string("srv/") + c.name), &info, "", "", ""), 200);
        // The file is read back while its writer still exists and without a call to finish here,
        // so talk must have put every byte in place before it returns.
        EXPECT_EQ(tvk_test::read_text_file(f.path()), c.content) << c.name;
    }
    EXPECT_EQ(client.status(), 200);
    // Three files, each fetched once into a string and once into a file, make six requests.
    EXPECT_EQ(stat.requests.load(), 6u);
    EXPECT_EQ(stat.failures.load(), 0u);
    // The contents are 0, 6 and 300000 bytes, each fetched twice: 600012 in total.
    EXPECT_EQ(stat.received.load(), 2 * (6u + big.size()));
}

TEST(FileProtocol, MissingFileIs404AndWriterGetsNothing) {
    temp_dir_t dir;
    net_n::http_t client(boost::function<bool()>(), nullptr, "test");
    client.use_proto(net_n::proto_file);
    net_n::http_string_writer_t s;
    // A missing file is reported through the return value, not by an exception, and the record may
    // be null.
    EXPECT_EQ(client.talk(s, "", dir.sub("nothing-here"), nullptr, "", "", ""), 404);
    EXPECT_EQ(client.status(), 404);
    EXPECT_TRUE(s.data().empty());
}

// Anything but a regular file is refused, and at once: opening a FIFO
// that no one writes would otherwise wait for ever.
TEST(FileProtocol, OnlyRegularFilesAreRead) {
    temp_dir_t dir;
    const std::string fifo = dir.sub("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(dir.sub("folder").c_str(), 0755), 0);
    // Each path goes wrong in its own way if it is opened and read like a file: the FIFO blocks,
    // the folder has no bytes to read, and /dev/zero never ends.
    for (const std::string& path : {fifo, dir.sub("folder"), std::string("/dev/zero")}) {
        // A thread of its own lets the test put a limit on the wait. Capturing path by reference
        // works because get() below ends the task within the same round of the loop.
        auto result = std::async(std::launch::async, [&path] {
            net_n::http_t client(boost::function<bool()>(), nullptr, "test");
            client.use_proto(net_n::proto_file);
            net_n::http_string_writer_t s;
            kern::syncers::rwlock_t lock;
            net_n::http_t::info_t info(&lock, "x");
            try {
                client.talk(s, "", path, &info, "", "", "");
                return std::string("fetched ") + std::to_string(s.data().size()) + " bytes";
            } catch (const exceptions::network_exception_shell_t& e) {
                // The refusal must also be in the record, with state 3 and the reason, and the
                // writer must have received nothing. Any other result returns a different string,
                // which then shows up in the failure message.
                const bool reported = info.state == 3 && info.error == "not a regular file" && s.data().empty();
                return reported ? std::string("refused") : std::string("refused without a record: ") + e.what();
            }
        });
        if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << path << ": the transfer still waits";
            // Let a reader blocked on the FIFO go.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            // With O_NONBLOCK, opening the FIFO for writing fails at once when no one reads it. If
            // a reader is blocked, the open succeeds and the close gives that reader an end of
            // file, so get() below can return.
            if (fd >= 0)
                ::close(fd);
        }
        EXPECT_EQ(result.get(), "refused") << path;
    }
}

// A file the system refuses to read is a 404 with the system's reason.
TEST(FileProtocol, UnreadableFileIs404WithTheSystemsReason) {
    temp_dir_t dir;
    // The unprivileged child must be able to pass through the folder; otherwise the refusal would
    // come from the folder and not from the file's own mode.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    write_text_file(dir.sub("locked"), "secret");
    ASSERT_EQ(::chmod(dir.sub("locked").c_str(), 0600), 0);
    // The statement runs in a child process, so giving up privileges there does not affect the
    // rest of the tests. The child's stderr is matched against the pattern.
    EXPECT_EXIT(
        {
            tvk_test::become_unprivileged();
            net_n::http_t client(boost::function<bool()>(), nullptr, "test");
            client.use_proto(net_n::proto_file);
            net_n::http_string_writer_t s;
            const int status = client.talk(s, "", dir.sub("locked"), nullptr, "", "", "");
            std::fprintf(stderr, "%d %s\n", status, client.status_reason().c_str());
            std::_Exit(status == 404 && s.data().empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "404 Permission denied");
    net_n::http_t client(boost::function<bool()>(), nullptr, "test");
    client.use_proto(net_n::proto_file);
    net_n::http_string_writer_t s;
    EXPECT_EQ(client.talk(s, "", dir.sub("missing"), nullptr, "", "", ""), 404);
    EXPECT_EQ(client.status_reason(), std::strerror(ENOENT));
    // The same client succeeds after a 404, and the reason left by the failure must be gone.
    EXPECT_EQ(client.talk(s, "", dir.sub("locked"), nullptr, "", "", ""), 200);
    EXPECT_EQ(client.status_reason(), "");
}

TEST(FileProtocol, CancelBeforeTransferThrowsAndFetchesNothing) {
    temp_dir_t dir;
    write_text_file(dir.sub("a"), "data");
    std::atomic<int> asked{0};
    // The very first question is answered with yes, since the counter is already 1 when it is
    // compared.
    net_n::http_t client([&] { return ++asked > 0; }, nullptr, "test");
    client.use_proto(net_n::proto_file);
    net_n::http_string_writer_t s;
    // A record without a lock is accepted too, and it still has to end in state 3.
    net_n::http_t::info_t info(nullptr, "a");
    EXPECT_THROW(client.talk(s, "", dir.sub("a"), &info, "", "", ""), net_n::transfer_cancelled_exception_shell_t);
    EXPECT_TRUE(s.data().empty());
    EXPECT_EQ(info.state, 3);
}

TEST(FileProtocol, WriterFailurePassesItsException) {
    temp_dir_t dir;
    write_text_file(dir.sub("a"), "data");
    net_n::http_t client(boost::function<bool()>(), nullptr, "test");
    client.use_proto(net_n::proto_file);
    // The writer's file cannot be created: its folder does not exist.
    net_n::http_file_writer_t f(dir.sub("no/such/folder/file"));
    // The caller gets the writer's own I/O error, not one rewritten as a network failure, so a
    // local disk problem can be told from a failed transfer.
    EXPECT_THROW(client.talk(f, "", dir.sub("a"), nullptr, "", "", ""), exceptions::io_error_exception_shell_t);
}

// ---------------------------------------------------------------- LZMA unpack

struct unpack_case_t {
    const char* name;
    std::string content;
};

TEST(FileWriter, UnpackMatchesXzAndMd5sum) {
    temp_dir_t dir;
    std::string text;
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i * 7919 % 1000) + "\n";
    const unpack_case_t cases[] = {{"empty", ""}, {"short", "abc"}, {"lines", text}};
    for (const auto& c : cases) {
        const std::string plain = dir.sub(std::string(c.name) + ".plain");
        write_text_file(plain, c.content);
        // This selects the older .lzma format; by default xz would write its .xz container
        // instead.
        ASSERT_EQ(run_command("xz --format=lzma -k -c " + shell_quote(plain) + " > " + shell_quote(plain + ".lzma")).status, 0);
        auto sum = run_command("md5sum " + shell_quote(plain), false);
        // md5sum prints 32 hex digits followed by the file name; only the digits are kept.
        const std::string expected_md5 = sum.output.substr(0, 32);

        // Feed the packed file through the writer as a transfer would.
        net_n::http_file_writer_t w(dir.sub(std::string(c.name) + ".download"));
        // No client is involved, so the test makes the calls itself: reset before the first write,
        // and finish before unpack.
        w.reset();
        const std::string packed = tvk_test::read_text_file(plain + ".lzma");
        // Pieces of 1000 bytes make the writer join several writes; the last piece is whatever
        // remains, for example 500 of 2500.
        for (std::size_t i = 0; i < packed.size(); i += 1000)
            w.write(packed.data() + i, std::min<std::size_t>(1000, packed.size() - i));
        w.finish();
        const std::string dst = dir.sub(std::string(c.name) + ".out");
        write_text_file(dst, "old content to be replaced");
        std::string md5;
        // Starts at a wrong value so that the empty file passes only if unpack really stores 0.
        std::uint64_t size = 99;
        w.unpack(dst, md5, size);
        EXPECT_EQ(md5, expected_md5) << c.name;
        EXPECT_EQ(size, c.content.size()) << c.name;
        EXPECT_EQ(tvk_test::read_text_file(dst), c.content) << c.name;
        struct stat st;
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        // The umask can be read only by setting it, so it is changed and put back at once. A mask
        // of 022 leaves mode 0644, one of 077 leaves 0600.
        const mode_t mask = ::umask(022);
        ::umask(mask);
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~static_cast<unsigned>(mask));
    }
}

TEST(FileWriter, BadOrTruncatedDataFailsAndLeavesNoDestination) {
    temp_dir_t dir;
    const std::string plain = dir.sub("p");
    write_text_file(plain, std::string(100000, 'x') + "tail");
    ASSERT_EQ(run_command("xz --format=lzma -c " + shell_quote(plain) + " > " + shell_quote(plain + ".lzma")).status, 0);
    const std::string packed = tvk_test::read_text_file(plain + ".lzma");
    // The second input begins as valid data and breaks off halfway, so the error may appear only
    // after some output has been produced.
    const std::string inputs[] = {"this is not lzma data at all", packed.substr(0, packed.size() / 2)};
    for (const auto& in : inputs) {
        net_n::http_file_writer_t w(dir.sub("d.download"));
        w.reset();
        w.write(in.data(), in.size());
        w.finish();
        std::string md5;
        std::uint64_t size = 0;
        EXPECT_THROW(w.unpack(dir.sub("dst"), md5, size), exceptions::compress_exception_shell_t);
        struct stat st;
        // Both rounds use the same destination, which must not exist after either failure, not
        // even as a partial file.
        EXPECT_NE(::stat(dir.sub("dst").c_str(), &st), 0) << "destination left behind";
    }
}

}  // namespace
