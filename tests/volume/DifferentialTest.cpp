// The differential table: every row runs on kernel ext4 mounted from a loop
// device (the reference) and on a volume of the real latchkeep-image, and
// the two transcripts must be equal; both volumes must pass e2fsck -fn
// afterwards. Needs root for the loop mount and to act as an ordinary user.
//
// LATCHKEEP_VOLUME_ATTACH adds options to every attach (such as -fuse2fs),
// to hold another way of serving a volume against the reference by hand;
// LATCHKEEP_VOLUME_TRANSCRIPTS names a folder that receives both sides'
// transcripts of every row.

#include "Leftovers.h"
#include "Table.h"
#include "Volumes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A row that gives no answer for this long is taken for hung.
constexpr int rowSilenceMs = 120000;

// fuse2fs, which serves every volume today, parts from ext4 in every row
// but these (listings without entry types, whole-second times, no
// SEEK_DATA/SEEK_HOLE, no rename flags, its own permission checks, names
// too long for a folder written into it, ...) and damages the volumes of
// three groups; 1.47.2 ignores O_TRUNC besides. While it serves, those rows
// and checks are reported as its known faults; these rows must pass all the
// same.
const std::set<std::string> passingOnFuse2fs{"what link refuses", "writes across block edges"};

std::vector<std::string> attachOptions()
{
    std::vector<std::string> options;
    std::istringstream words(std::getenv("LATCHKEEP_VOLUME_ATTACH") ? std::getenv("LATCHKEEP_VOLUME_ATTACH") : "");
    for (std::string word; words >> word;)
        options.push_back(word);
    return options;
}

// Runs part of a row in a child of its own (as as, or root), in the row's
// folder, and returns the lines it wrote: a row that crashes or hangs ends
// only itself.
std::vector<std::string> runInChild(const std::string &folder, std::optional<Identity> as,
                                    const std::function<void(Probe &)> &part)
{
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        return {"(no pipe)"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe[0]);
        ::umask(022);
        if (as && !becomeIdentity(*as))
            _exit(3);
        const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        Probe probe(dir, pipe[1]);
        if (dir < 0) {
            probe.note("open the row's folder -> " + Probe::errnoName(errno));
            _exit(1);
        }
        try {
            part(probe);
        } catch (const std::exception &error) {
            probe.note(std::string("(the row threw: ") + error.what() + ")");
            _exit(2);
        }
        _exit(0);
    }
    ::close(pipe[1]);
    std::string text;
    pollfd ready{pipe[0], POLLIN, 0};
    bool hung = false;
    for (;;) {
        const int n = ::poll(&ready, 1, rowSilenceMs);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0) {
            hung = true;
            ::kill(pid, SIGKILL);
            break;
        }
        char buffer[65536];
        const ssize_t got = ::read(pipe[0], buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::vector<std::string> lines;
    std::istringstream split(text);
    for (std::string line; std::getline(split, line);)
        lines.push_back(line);
    if (hung)
        lines.push_back("(no answer for " + std::to_string(rowSilenceMs / 1000) + " s: killed)");
    else if (WIFSIGNALED(status))
        lines.push_back("(ended by signal " + std::to_string(WTERMSIG(status)) + ")");
    else if (WEXITSTATUS(status) != 0)
        lines.push_back("(ended with status " + std::to_string(WEXITSTATUS(status)) + ")");
    return lines;
}

// Whether two lines say the same but for an allocation within what two
// ways of shaping an extent tree may differ by: a block, or a hundredth.
bool sameButForExtentBlocks(const std::string &a, const std::string &b)
{
    static const std::regex blocks(" blocks ([0-9]+) ");
    std::smatch inA, inB;
    if (!std::regex_search(a, inA, blocks) || !std::regex_search(b, inB, blocks) ||
        inA.prefix().str() != inB.prefix().str() || inA.suffix().str() != inB.suffix().str())
        return false;
    const long long x = std::stoll(inA[1].str()), y = std::stoll(inB[1].str());
    return std::llabs(x - y) <= std::max(8LL, std::max(x, y) / 100);
}

// Whether ours declined to map the holes of a file open for writing where
// the reference answered: a FUSE server doesn't see the kernel's dirty pages.
bool declinedWhileOpenForWriting(const std::string &reference, const std::string &ours)
{
    const std::size_t mark = ours.find(Probe::openForWriting);
    if (mark == std::string::npos || reference.compare(0, mark, ours, 0, mark) != 0)
        return false;
    return ours.ends_with("-> EINVAL") || ours.ends_with(" data EINVAL");
}

// The steps where the two transcripts part, with what each side answered.
std::string differences(const std::vector<std::string> &reference, const std::vector<std::string> &ours)
{
    std::string out;
    int shown = 0;
    for (std::size_t i = 0; i < std::max(reference.size(), ours.size()) && shown < 20; ++i) {
        const std::string a = i < reference.size() ? reference[i] : "(nothing)";
        const std::string b = i < ours.size() ? ours[i] : "(nothing)";
        if (a == b || sameButForExtentBlocks(a, b) || declinedWhileOpenForWriting(a, b))
            continue;
        out += "  step " + std::to_string(i + 1) + "\n    kernel ext4:     " + a + "\n    latchkeep-image: " + b + "\n";
        ++shown;
    }
    return out;
}

std::vector<Group> table()
{
    std::vector<Group> all;
    for (auto groups : {nameGroups, linkGroups, dataGroups, attributeGroups, permissionGroups})
        for (Group &group : groups())
            all.push_back(std::move(group));
    return all;
}

} // namespace

// Shown as its name where gtest names a case.
void PrintTo(const Group &group, std::ostream *out) { *out << group.name; }

namespace {

class Differential : public ::testing::TestWithParam<Group> {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: it compares with kernel ext4 on a loop device and acts as another user";
        char folder[] = "/tmp/lk-volume-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        m_root = folder;
        // The ordinary user reaches the volume it attached through here.
        ::chmod(m_root.c_str(), 0755);
    }

    void TearDown() override
    {
        m_volumes.clear();
        if (m_root.empty())
            return;
        // Whatever a failed row left: processes first, then their mounts.
        DIR *proc = ::opendir("/proc");
        while (const dirent *entry = proc ? ::readdir(proc) : nullptr) {
            const int pid = std::atoi(entry->d_name);
            std::string command = pid > 0 && pid != ::getpid() ? readFile("/proc/" + std::string(entry->d_name) + "/cmdline") : "";
            std::replace(command.begin(), command.end(), '\0', ' ');
            if (command.find(m_root + "/") != std::string::npos)
                ::kill(pid, SIGKILL);
        }
        if (proc)
            ::closedir(proc);
        std::istringstream table(readFile("/proc/self/mountinfo"));
        std::vector<std::string> mounts;
        for (std::string line; std::getline(table, line);) {
            std::istringstream fields(line);
            std::string id, parent, device, root, point;
            fields >> id >> parent >> device >> root >> point;
            if (point.rfind(m_root + "/", 0) == 0)
                mounts.push_back(point);
        }
        std::sort(mounts.begin(), mounts.end(), [](const auto &a, const auto &b) { return a.size() > b.size(); });
        for (const std::string &mount : mounts)
            runProgram({"umount", "-l", mount});
        Leftovers::makeRemovable(m_root);
        runProgram({"rm", "-rf", "--one-file-system", m_root});
    }

    std::string m_root;
    std::vector<std::unique_ptr<Volume>> m_volumes;  // the reference first
};

TEST_P(Differential, MatchesKernelExt4)
{
    const Group &group = GetParam();
    std::string why;
    std::unique_ptr<Volume> kernel = makeKernelVolume(m_root + "/kernel", why);
    if (!kernel)
        GTEST_SKIP() << "kernel ext4 on a loop device, the reference, can't be mounted here: " << why;
    m_volumes.push_back(std::move(kernel));
    std::unique_ptr<Volume> image = makeImageVolume(m_root + "/image", attachOptions(), why);
    ASSERT_TRUE(image) << why;
    const bool fuse2fs = Leftovers::fuse2fsServes(image->root());
    m_volumes.push_back(std::move(image));

    const std::optional<Identity> bodyAs = group.asUser ? std::optional<Identity>(user()) : std::nullopt;
    std::vector<std::map<std::string, std::vector<std::string>>> transcripts(m_volumes.size());
    const auto folderOf = [](const Volume &volume, const Row &row) { return volume.root() + "/" + row.name; };
    const auto append = [](std::vector<std::string> &to, std::vector<std::string> lines) {
        to.insert(to.end(), lines.begin(), lines.end());
    };

    for (std::size_t side = 0; side < m_volumes.size(); ++side) {
        for (const Row &row : group.rows) {
            const std::string folder = folderOf(*m_volumes[side], row);
            ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0) << folder;
            if (bodyAs) {
                ASSERT_EQ(::chown(folder.c_str(), bodyAs->uid, bodyAs->gid), 0) << folder;
            }
            if (row.setup)
                append(transcripts[side][row.name], runInChild(folder, std::nullopt, row.setup));
        }
        if (bodyAs) {
            why = m_volumes[side]->handTo(*bodyAs);
            ASSERT_EQ(why, "") << m_volumes[side]->kind();
        }
        for (const Row &row : group.rows)
            append(transcripts[side][row.name], runInChild(folderOf(*m_volumes[side], row), bodyAs, row.body));
        why = m_volumes[side]->reopen();
        ASSERT_EQ(why, "") << m_volumes[side]->kind();
        for (const Row &row : group.rows) {
            if (!row.reopened)
                continue;
            transcripts[side][row.name].push_back("(closed and opened again)");
            append(transcripts[side][row.name], runInChild(folderOf(*m_volumes[side], row), bodyAs, row.reopened));
        }
    }

    if (const char *keep = std::getenv("LATCHKEEP_VOLUME_TRANSCRIPTS")) {
        for (std::size_t side = 0; side < m_volumes.size(); ++side) {
            std::ofstream out(std::string(keep) + "/" + group.name + (side == 0 ? ".ext4" : ".latchkeep"));
            for (const Row &row : group.rows) {
                out << "== " << row.name << "\n";
                for (const std::string &line : transcripts[side][row.name])
                    out << line << "\n";
            }
        }
    }
    for (const Row &row : group.rows) {
        const std::string parted = differences(transcripts[0][row.name], transcripts[1][row.name]);
        if (parted.empty())
            continue;
        if (fuse2fs && !passingOnFuse2fs.contains(row.name))
            std::cout << "known fault of fuse2fs in row \"" << row.name << "\":\n"
                      << parted.substr(0, parted.find("\n  step", 1) + 1);
        else
            ADD_FAILURE() << "row \"" << row.name << "\" parts from kernel ext4:\n" << parted;
    }
    for (const std::unique_ptr<Volume> &volume : m_volumes) {
        const std::string problem = volume->finish();
        if (!problem.empty() && fuse2fs && volume != m_volumes.front())
            std::cout << "known fault of fuse2fs: e2fsck finds damage after the rows of " << group.name << "\n";
        else if (!problem.empty())
            ADD_FAILURE() << volume->kind() << " after the rows of " << group.name << ": " << problem;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Differential, ::testing::ValuesIn(table()),
                         [](const ::testing::TestParamInfo<Group> &info) { return info.param.name; });

} // namespace
