/*
 * The runner and the fixtures of the recording tool's tests.
 */
#include "rectool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <malloc.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Vardello.h"
#include "scene.h"

const scanner tiny = {"TINY", 20, 5600, 360, 1, 3, 2, 600, 4};

namespace {

/* Runs argv with its standard streams in files (input from /dev/null);
 * killed after seconds. */
result runwith(const std::vector<std::string> &args, int seconds)
{
    char templ[] = "/tmp/vardello-rec-test-XXXXXX";
    std::string base = mkdtemp(templ);
    std::string outpath = base + "/stdout", errpath = base + "/stderr";
    /* The child's peak memory counts the pages it shares with us at the
     * fork: what the test freed goes back to the system first. */
    malloc_trim(0);
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(outpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDONLY);
        dup2(out, 1);
        dup2(err, 2);
        dup2(null, 0);
        setenv("REC", REC_BIN, 1);
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        alarm((unsigned)seconds);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.peakkb = usage.ru_maxrss;
    r.out = readfile(outpath);
    r.err = readfile(errpath);
    unlink(outpath.c_str());
    unlink(errpath.c_str());
    rmdir(base.c_str());
    return r;
}

} // namespace

result rec(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {REC_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return runwith(argv, 120);
}

result recshell(const std::string &script, int seconds)
{
    return runwith({"/bin/sh", "-c", script}, seconds);
}

std::string scratch()
{
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(t->test_suite_name()) + "." + t->name();
    for (char &c : name)
        if (c == '/')
            c = '_';
    std::string dir = std::string(REC_SCRATCH) + "/" + name;
    std::string command = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
    EXPECT_EQ(system(command.c_str()), 0);
    return dir;
}

std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writefile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string recording(const scanner &s, const std::vector<frame> &frames)
{
    std::memset(&params, 0, sizeof params);
    std::strcpy(params.sensor_type, s.type);
    params.distance_min_ = s.distance_min;
    params.distance_max_ = s.distance_max;
    params.area_total_ = s.area_total;
    params.area_min_ = s.area_min;
    params.area_max_ = s.area_max;
    params.area_front_ = s.area_front;
    params.scan_rpm_ = s.scan_rpm;
    usescanner(&params, s.data_max);
    char *buffer = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buffer, &size);
    std::vector<long> scan(s.data_max, 0);
    data = scan.data();
    EXPECT_EQ(recordheader(f), 0);
    for (const frame &fr : frames) {
        EXPECT_EQ(fr.ranges.size(), (size_t)s.data_max);
        std::copy(fr.ranges.begin(), fr.ranges.end(), scan.begin());
        currentx = fr.x;
        currenty = fr.y;
        currentphi = fr.phi;
        EXPECT_EQ(recordframe(f), 0);
    }
    fclose(f);
    data = nullptr;
    std::string bytes(buffer, size);
    free(buffer);
    return bytes;
}

size_t headerbytes(const scanner &s)
{
    return 5 + 1512 + 1 + 4 + 108 + 1 + std::to_string(s.data_max).size() + 1;
}

size_t framebytes(const scanner &s, const frame &f)
{
    std::string text = std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.phi) + "\n" +
                       std::to_string(s.data_max) + "\n";
    return text.size() + 4 * (size_t)s.data_max + 1;
}

std::string simulated(int n, unsigned seed)
{
    urg_parameter_t p;
    scene_preset(240, &p);
    scanner s = {"SIMULATED-240", p.distance_min_, p.distance_max_, p.area_total_, p.area_min_,
                 p.area_max_, p.area_front_, p.scan_rpm_, p.area_max_ + 1};
    std::vector<frame> frames;
    for (int k = 0; k < n; ++k) {
        frame f = {0, 0, 0, std::vector<long>(s.data_max, 0)};
        scene_scan(&p, k, seed, f.ranges.data());
        frames.push_back(f);
    }
    return recording(s, frames);
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}
