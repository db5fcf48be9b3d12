#include "base/debug/CrashReportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/debug/SafeFormat.h"

namespace Corvanta::Debug {
namespace {

char g_applicationFolder[CrashReportFile::kPathBytes];
std::atomic<long> g_utcOffset{0};
char g_timestamp[20];
std::atomic<bool> g_timestampMade{false};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long days, int* year, int* month, int* day) {
    days += 719468;
    long long era = (days >= 0 ? days : days - 146096) / 146097;
    unsigned doe = unsigned(days - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = (long long)yoe + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    unsigned d = doy - (153 * mp + 2) / 5 + 1;
    unsigned m = mp < 10 ? mp + 3 : mp - 9;
    *year = int(y + (m <= 2));
    *month = int(m);
    *day = int(d);
}

bool IsDirectory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

void SetApplicationFolder(const char* folder) { SafeCopy(g_applicationFolder, sizeof g_applicationFolder, folder); }
const char* ApplicationFolder() { return g_applicationFolder; }

bool WriteReportFile(int fd, const void* data, size_t length) {
    if (fd < 0) return false;
    ssize_t n;
    do n = write(fd, data, length);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(length);
}

void PrepareCrashTimestamp() {
    time_t now = time(nullptr);
    struct tm local;
    if (localtime_r(&now, &local)) g_utcOffset.store(local.tm_gmtoff);
}

void FormatCrashTimestamp(time_t when, long utcOffsetSeconds, char* buffer, size_t size) {
    long long t = (long long)when + utcOffsetSeconds;
    long long days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
    long long secs = t - days * 86400;
    int year, month, day;
    CivilFromDays(days, &year, &month, &day);
    SafeFormat(buffer, size, "%04d-%02d-%02d %02d.%02d.%02d", year, month, day, int(secs / 3600),
               int(secs / 60 % 60), int(secs % 60));
}

const char* CrashTimestamp() {
    if (!g_timestampMade.load(std::memory_order_acquire)) {
        FormatCrashTimestamp(time(nullptr), g_utcOffset.load(), g_timestamp, sizeof g_timestamp);
        g_timestampMade.store(true, std::memory_order_release);
    }
    return g_timestamp;
}

bool CreateFolders(const char* path) {
    if (IsDirectory(path)) return true;
    char partial[CrashReportFile::kPathBytes];
    size_t length = SafeCopy(partial, sizeof partial, path);
    for (size_t i = 1; i <= length; ++i) {
        if (partial[i] != '/' && partial[i] != '\0') continue;
        char saved = partial[i];
        partial[i] = '\0';
        if (mkdir(partial, 0777) != 0 && errno != EEXIST) return false;
        partial[i] = saved;
    }
    return IsDirectory(path);
}

bool CrashReportFile::Open() {
    Close();
    char folder[kPathBytes];
    const char* base = g_applicationFolder;
    size_t baseLength = strlen(base);
    SafeFormat(folder, sizeof folder, "%s%sErrors", base, baseLength && base[baseLength - 1] == '/' ? "" : "/");
    if (!CreateFolders(folder)) return false;
    SafeFormat(path_, sizeof path_, "%s/%s Crash.txt", folder, CrashTimestamp());
    fd_ = open(path_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd_ >= 0;
}

bool CrashReportFile::WriteRecord(const char* key, const char* value, size_t length) {
    if (fd_ < 0) return false;
    size_t keyLength = strlen(key);
    iovec parts[] = {
        {const_cast<char*>("<"), 1},          {const_cast<char*>(key), keyLength},
        {const_cast<char*>(":>\r\n"), 4},     {const_cast<char*>(value), length},
        {const_cast<char*>("\r\n<:"), 4},     {const_cast<char*>(key), keyLength},
        {const_cast<char*>(">\r\n\r\n"), 5},
    };
    size_t total = 1 + keyLength + 4 + length + 4 + keyLength + 5;
    ssize_t n;
    do n = writev(fd_, parts, sizeof parts / sizeof parts[0]);
    while (n < 0 && errno == EINTR);
    return n == ssize_t(total);
}

bool CrashReportFile::WriteRecord(const char* key, const char* value) {
    return WriteRecord(key, value ? value : "", value ? strlen(value) : 0);
}

bool CrashReportFile::WriteText(const char* text, size_t length) { return WriteReportFile(fd_, text, length); }

bool CrashReportFile::WriteText(const char* text) { return WriteText(text, strlen(text)); }

void CrashReportFile::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace Corvanta::Debug
