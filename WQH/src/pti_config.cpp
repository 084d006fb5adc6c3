// The capture configuration: its sources, and the pti config file.
#include "pti_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cJSON.h"
#include "log.h"
#include "qvTracer.h"

static const char kDefaultPtiConfig[] =
    "  {\n"
    "        \"callback\":     [{\n"
    "                        \"action\":       \"ENABLE\",\n"
    "                        \"domain\":       2,\n"
    "                        \"cbid\": [120, 75]\n"
    "                }, {\n"
    "                        \"action\":       \"DISABLE\",\n"
    "                        \"domain\":       2,\n"
    "                        \"cbid\": [\"qvMemcpy\", \"qvLaunchKernel\"]\n"
    "                }],\n"
    "        \"activity\":     [{\n"
    "                        \"action\":       \"ENABLE\",\n"
    "                        \"kind\": [1, 2, 4, 5, 10, 51]\n"
    "                }, {\n"
    "                        \"action\":       \"DISABLE\",\n"
    "                        \"kind\": [22]\n"
    "                }]\n"
    "}\n"
    "\n";

static const char kNoConfig[] = "NULL";
static const char kOwnConfigFile[] = "qvTracer.json";

char *jsonFromFile(const char *filename)
{
    FILE *file = std::fopen(filename, "r");
    if (file == nullptr)
        return nullptr;
    long length = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        length = std::ftell(file);
    if (length < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return nullptr;
    }
    const std::size_t size = static_cast<std::size_t>(length);
    char *text = static_cast<char *>(std::calloc(size + 1, 1));
    if (text != nullptr)
        std::fread(text, 1, size, file);
    std::fclose(file);
    return text;
}

// The text of the file in place when it parses as JSON, else "NULL".
static std::string checked_etc_config(const char *etc_text)
{
    cJSON *tree = cJSON_Parse(etc_text);
    if (tree == nullptr) {
        log_log(LOG_ERROR, "Etc config file is not a valid json file!");
        return kNoConfig;
    }
    cJSON_Delete(tree);
    log_log(LOG_DEBUG, "jsondata_etc: %s", etc_text);
    USER_PTI_CONFIG = true;
    log_log(LOG_DEBUG, "Use etc pti config file!");
    return etc_text;
}

static std::string own_file_config()
{
    char *own = jsonFromFile(kOwnConfigFile);
    if (own == nullptr) {
        log_log(LOG_ERROR, "Tracer self file open error. ");
        return kNoConfig;
    }
    log_log(LOG_DEBUG, "Use file configuration. ");
    std::string result(own);
    std::free(own);
    return result;
}

std::string gen_pti_config(const std::string &etc_path)
{
    char *etc_text = jsonFromFile(etc_path.c_str());
    if (etc_text == nullptr) {
        log_log(LOG_WARN, "Etc pti config path: %s", etc_path.c_str());
        log_log(LOG_WARN, "Etc pti config file can not open. ");
    }
    std::string result;
    if (FILE_READ_FLAG) {
        result = own_file_config();
    } else if (etc_text != nullptr) {
        result = checked_etc_config(etc_text);
    } else {
        log_log(LOG_DEBUG, "Use default pti config!");
        result = kDefaultPtiConfig;
    }
    std::free(etc_text);
    return result;
}

void write_str_to_file(const std::string &file_path, const std::string &content)
{
    FILE *file = std::fopen(file_path.c_str(), "w");
    if (file == nullptr) {
        std::fprintf(stderr, "Error opening file '%s': %s\n", file_path.c_str(), std::strerror(errno));
        std::fflush(stderr);
        return;
    }
    const std::size_t written = std::fwrite(content.data(), 1, content.size(), file);
    if (written < content.size()) {
        std::fprintf(stderr, "Error writing to file: Only %zu bytes written, expected %zu bytes.\n",
                     written, content.size());
        std::fflush(stderr);
    }
    if (std::fclose(file) != 0) {
        std::fprintf(stderr, "Error closing file '%s': %s\n", file_path.c_str(), std::strerror(errno));
        std::fflush(stderr);
    }
}

namespace {
struct SetAside {
    std::string path;
    std::string saved_as;
    pid_t owner = -1;
};
SetAside g_set_aside;
}  // namespace

static void restore_at_exit()
{
    restore_pti_config();
}

bool set_aside_pti_config(const std::string &path, const std::string &stamp)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return true;  // nothing stands there
    const std::string saved_as =
        path + ".qvTracer-saved-" + stamp + "-" + std::to_string(getpid());
    if (rename(path.c_str(), saved_as.c_str()) != 0) {
        log_log(LOG_ERROR, "Can not set aside %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    g_set_aside.path = path;
    g_set_aside.saved_as = saved_as;
    g_set_aside.owner = getpid();
    std::atexit(restore_at_exit);
    return true;
}

void restore_pti_config()
{
    // Forked processes inherit the record; only the one that moved the file
    // puts it back.
    if (g_set_aside.owner != getpid() || g_set_aside.saved_as.empty())
        return;
    rename(g_set_aside.saved_as.c_str(), g_set_aside.path.c_str());
    g_set_aside.saved_as.clear();
}
