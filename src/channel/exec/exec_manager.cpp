#include "channel/exec/exec_manager.h"

#include "binrepo/binary_repo.h"
#include "utils/event.h"
#include "utils/file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "channel/exec/subprocess.h"
#include "rtc/nng_socket.h"
#include "utils/guid.h"
#include "utils/log.h"

namespace {
constexpr const char* TAG = "KytExecManager";
constexpr const char* BINARY_NAME = "drex-sysquery";

std::mutex g_packageLock;
std::string g_packageFolder; // empty: the folder beside the program, else the system's

char* Copy(const char* text)
{
    if (!text || !*text)
        return nullptr;
    return strdup(text);
}

void Wipe(void* data, size_t size)
{
    volatile uint8_t* p = static_cast<volatile uint8_t*>(data);
    while (size--)
        *p++ = 0;
}

struct TempFile {
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    int keepFd = -1; // held open so that the inode cannot be reused by a file put in its place
};

struct Task {
    KytTaskArgs* args = nullptr;
    KytSubProcess* process = nullptr;
    uint16_t id = 0;
    bool capture = false;
    std::string tempFile; // deleted when the process ends or the task is freed
    bool started = false;
    std::atomic<bool> tempDeleted{false};
};

void DeleteTemp(Task* t)
{
    if (t->tempFile.empty() || t->tempDeleted.exchange(true))
        return;
    if (unlink(t->tempFile.c_str()) != 0 && errno != ENOENT)
        KYT_LOG_W(TAG, "failed to delete temp file %s", t->tempFile.c_str());
}

void FreeTask(Task* t)
{
    KytSubProcess_Free(t->process);
    DeleteTemp(t);
    KytTaskArgs_Free(t->args);
    delete t;
}

} // namespace

struct KytExecManager {
    std::vector<Task*> tasks;
    std::vector<std::pair<uint16_t, TempFile>> tempFiles;
    std::vector<TempFile> created; // every script file made, to recognise their paths later
    uint16_t tempCounter = 0;
    bool sessionUserMode = false;
    bool holdsRepo = false; // one reference of the helper-package repository, taken at its first use
};

namespace {

Task* Find(KytExecManager* m, uint16_t id)
{
    for (Task* t : m->tasks)
        if (t->id == id)
            return t;
    return nullptr;
}

void Remove(KytExecManager* m, Task* t)
{
    for (auto it = m->tasks.begin(); it != m->tasks.end(); ++it) {
        if (*it == t) {
            m->tasks.erase(it);
            break;
        }
    }
    const std::string script = t->tempFile;
    FreeTask(t);
    // The script is gone with its task: so is the descriptor that pinned it.
    for (auto it = m->created.begin(); !script.empty() && it != m->created.end(); ++it) {
        if (it->path == script) {
            if (it->keepFd >= 0)
                close(it->keepFd);
            m->created.erase(it);
            break;
        }
    }
}

TempFile* FindTemp(KytExecManager* m, uint16_t id)
{
    for (auto& entry : m->tempFiles)
        if (entry.first == id)
            return &entry.second;
    return nullptr;
}

bool SameFile(const TempFile& f)
{
    struct stat st {};
    return lstat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == f.dev && st.st_ino == f.ino &&
           st.st_uid == geteuid();
}

} // namespace

// ---- Arguments ----

KytTaskArgs* KytTaskArgs_New(uint32_t style, const char* executable, const char* commandLine,
                             const char* workingDirectory, uint32_t flags)
{
    auto* a = static_cast<KytTaskArgs*>(calloc(1, sizeof(KytTaskArgs)));
    if (!a)
        return nullptr;
    a->style = style;
    a->flags = flags;
    a->executable = Copy(executable);
    a->commandLine = Copy(commandLine);
    a->workingDirectory = Copy(workingDirectory);
    if ((executable && *executable && !a->executable) || (commandLine && *commandLine && !a->commandLine) ||
        (workingDirectory && *workingDirectory && !a->workingDirectory)) {
        KytTaskArgs_Free(a);
        return nullptr;
    }
    return a;
}

int KytTaskArgs_SetArgv(KytTaskArgs* a, const std::vector<std::string>& argv)
{
    if (!a)
        return -1;
    try {
        delete a->argv;
        a->argv = new std::vector<std::string>(argv);
    } catch (...) {
        a->argv = nullptr;
        return -1;
    }
    return 1;
}

int KytTaskArgs_SetCredentials(KytTaskArgs* a, const char* userName, const char* password)
{
    if (!a || !userName || a->style == 1)
        return -1;
    const char* slash = strchr(userName, '\\');
    free(a->user);
    free(a->domain);
    a->user = nullptr;
    a->domain = nullptr;
    if (slash) {
        a->user = strdup(slash + 1);
        if (slash != userName)
            a->domain = strndup(userName, static_cast<size_t>(slash - userName));
    } else {
        a->user = strdup(userName);
    }
    a->hasCredentials = a->user != nullptr && (!slash || slash == userName || a->domain != nullptr);
    if (!a->hasCredentials)
        return -1;
    Wipe(a->password, sizeof(a->password));
    if (password) {
        const size_t n = strnlen(password, KYT_TASK_ARGS_PASSWORD_SIZE - 1);
        memcpy(a->password, password, n);
    }
    return 1;
}

void KytTaskArgs_Free(KytTaskArgs* a)
{
    if (!a)
        return;
    free(a->executable);
    free(a->commandLine);
    free(a->workingDirectory);
    free(a->user);
    free(a->domain);
    delete a->argv;
    Wipe(a->password, sizeof(a->password));
    free(a);
}

// ---- Manager ----

KytExecManager* KytExecManager_New(bool sessionUserMode)
{
    auto* m = new (std::nothrow) KytExecManager();
    if (m)
        m->sessionUserMode = sessionUserMode;
    return m;
}

void KytExecManager_Free(KytExecManager* m)
{
    if (!m)
        return;
    for (Task* t : m->tasks)
        FreeTask(t);
    for (auto& entry : m->tempFiles)
        if (entry.second.fd >= 0)
            close(entry.second.fd);
    for (TempFile& f : m->created)
        if (f.keepFd >= 0)
            close(f.keepFd);
    if (m->holdsRepo)
        KytBinaryRepo_Release();
    delete m;
}

int KytExecManager_AddTask(KytExecManager* m, uint16_t id, bool captureOutput, KytTaskArgs* args, const char* tempFile)
{
    if (!m || !args || Find(m, id))
        return -1;
    auto* t = new (std::nothrow) Task();
    if (!t)
        return -1;
    try {
        t->tempFile = tempFile ? tempFile : "";
        m->tasks.push_back(t);
    } catch (...) {
        delete t;
        return -1;
    }
    t->args = args;
    t->id = id;
    t->capture = captureOutput;
    return 1;
}

int KytExecManager_StartTask(KytExecManager* m, uint16_t id)
{
    if (!m)
        return -1;
    Task* t = Find(m, id);
    if (!t || t->process)
        return -1;
    KytTaskArgs* a = t->args;
    uint32_t mode = KYT_EXEC_TASK_MODE_PROCESS;
    if (a->style == 1)
        mode = (a->flags & 0x01) ? KYT_EXEC_TASK_MODE_RUNAS : KYT_EXEC_TASK_MODE_OPEN;
    if (!t->tempFile.empty()) {
        // The script must still be the file written for it: a swapped file or a link is never run.
        bool own = false;
        for (const TempFile& f : m->created)
            if (f.path == t->tempFile)
                own = SameFile(f);
        if (!own) {
            KYT_LOG_E(TAG, "script file of task %u was replaced; not started", static_cast<unsigned>(id));
            Wipe(a->password, sizeof(a->password));
            Remove(m, t);
            return -1;
        }
    }
    t->process = KytSubProcess_New(a->executable, a->commandLine, a->workingDirectory, mode, m->sessionUserMode);
    if (!t->process) {
        Wipe(a->password, sizeof(a->password));
        Remove(m, t);
        return -1;
    }
    if (a->argv)
        KytSubProcess_SetArguments(t->process, *a->argv);
    KytSubProcess_RegisterCallback(t->process, "OnExit", KytTask_OnExit, t);
    const int result =
        KytSubProcess_Exec(t->process, a->hasCredentials ? a->user : nullptr, a->hasCredentials ? a->domain : nullptr,
                           a->hasCredentials ? a->password : nullptr);
    Wipe(a->password, sizeof(a->password));
    if (result < 0) {
        Remove(m, t);
        return result;
    }
    t->started = true;
    return result;
}

bool KytExecManager_TaskStarted(KytExecManager* m, uint16_t id)
{
    Task* t = m ? Find(m, id) : nullptr;
    return t && t->started;
}

int KytExecManager_ReadOutput(KytExecManager* m, uint16_t id, uint8_t* buffer, int size, uint8_t* finished)
{
    if (!m || !finished)
        return -1;
    Task* t = Find(m, id);
    if (!t || !t->capture || size < 0)
        return -1;
    // Whether the process had ended before the read: then an empty pipe means nothing more will come.
    const bool ended = t->process && !KytSubProcess_IsRunning(t->process);
    const int n = KytSubProcess_ReadOutput(t->process, buffer, static_cast<size_t>(size));
    if (n < 0) {
        KYT_LOG_W(TAG, "error reading from input stream");
        return n;
    }
    if (n > 0) {
        KYT_LOG_T(TAG, "task read %d bytes", n);
        return n;
    }
    if (!ended)
        return 0;
    *finished = 1;
    KytSubProcess_WaitCollected(t->process);
    const int status = KytSubProcess_GetExitStatus(t->process);
    KYT_LOG_T(TAG, "task terminated with status %d", status);
    return status;
}

int KytExecManager_AbortTask(KytExecManager* m, uint16_t id)
{
    if (!m)
        return -1;
    Task* t = Find(m, id);
    if (!t)
        return -1;
    const int r = KytSubProcess_Terminate(t->process);
    if (r >= 1) {
        KytSubProcess_WaitCollected(t->process);
        return 1;
    }
    KYT_LOG_W(TAG, "failed to abort task");
    return r;
}

int KytExecManager_CancelTask(KytExecManager* m, uint16_t id)
{
    return KytExecManager_AbortTask(m, id);
}

int KytExecManager_Terminate(KytExecManager* m)
{
    if (!m)
        return -1;
    int count = 0;
    for (Task* t : m->tasks) {
        if (!t->process || !KytSubProcess_IsRunning(t->process))
            continue;
        if (KytSubProcess_Terminate(t->process) >= 1) {
            KytSubProcess_WaitCollected(t->process);
            ++count;
        } else {
            KYT_LOG_W(TAG, "failed to abort task");
        }
    }
    KYT_LOG_I(TAG, "terminated %d zombie processes", count);
    return count;
}

int KytExecManager_RemoveTask(KytExecManager* m, uint16_t id)
{
    Task* t = m ? Find(m, id) : nullptr;
    if (!t || (t->process && KytSubProcess_IsRunning(t->process)))
        return -1;
    Remove(m, t);
    return 1;
}

size_t KytExecManager_GetTaskCount(KytExecManager* m)
{
    return m ? m->tasks.size() : 0;
}

KytSubProcess* KytExecManager_GetSubProcess(KytExecManager* m, uint16_t id)
{
    Task* t = m ? Find(m, id) : nullptr;
    return t ? t->process : nullptr;
}

// ---- Temporary files ----

int KytExecManager_GetTempFolder(char* buffer, size_t size)
{
    char runtime[512];
    if (!buffer || KytNngTransport_GetRuntimeFolder(runtime, sizeof(runtime)) < 0)
        return -1;
    const std::string folder = std::string(runtime) + "/exec";
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0077) != 0) {
        KYT_LOG_E(TAG, "temp folder %s refused", folder.c_str());
        return -1;
    }
    if (folder.size() + 1 > size)
        return -1;
    memcpy(buffer, folder.c_str(), folder.size() + 1);
    return static_cast<int>(folder.size());
}

uint16_t KytExecManager_CreateTempFile(KytExecManager* m, const char* extension)
{
    if (!m || !extension || strlen(extension) > 16 || strchr(extension, '/'))
        return 0;
    const uint16_t id = static_cast<uint16_t>(m->tempCounter + 1);
    if (id == 0)
        return 0;
    char folder[512];
    if (KytExecManager_GetTempFolder(folder, sizeof(folder)) < 0)
        return 0;
    KytGuid guid;
    char name[64];
    if (!KytGuid_Generate(&guid) || !KytGuid_BinToStr(&guid, name, 0))
        return 0;
    TempFile f;
    try {
        f.path = std::string(folder) + "/" + name + "." + extension;
    } catch (...) {
        return 0;
    }
    f.fd = open(f.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.fd < 0)
        return 0;
    struct stat st {};
    if (fstat(f.fd, &st) != 0) {
        close(f.fd);
        unlink(f.path.c_str());
        return 0;
    }
    f.dev = st.st_dev;
    f.ino = st.st_ino;
    TempFile kept = f;
    kept.fd = -1;
    kept.keepFd = open(f.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    try {
        m->tempFiles.emplace_back(id, f);
        m->created.push_back(kept);
    } catch (...) {
        if (kept.keepFd >= 0)
            close(kept.keepFd);
        close(f.fd);
        unlink(f.path.c_str());
        return 0;
    }
    m->tempCounter = id;
    return id;
}

int KytExecManager_WriteTempFile(KytExecManager* m, uint16_t id, const uint8_t* data, size_t length)
{
    TempFile* f = m ? FindTemp(m, id) : nullptr;
    if (!f || (!data && length) || f->fd < 0)
        return -1;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(f->fd, data + done, length - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int>(done);
}

const char* KytExecManager_GetTempFileName(KytExecManager* m, uint16_t id)
{
    TempFile* f = m ? FindTemp(m, id) : nullptr;
    return f ? f->path.c_str() : nullptr;
}

bool KytExecManager_CloseTempFile(KytExecManager* m, uint16_t id)
{
    if (!m)
        return false;
    for (auto it = m->tempFiles.begin(); it != m->tempFiles.end(); ++it) {
        if (it->first == id) {
            if (it->second.fd >= 0)
                close(it->second.fd);
            m->tempFiles.erase(it);
            return true;
        }
    }
    return false;
}

bool KytExecManager_IsOwnTempFile(KytExecManager* m, const char* path)
{
    if (!m || !path)
        return false;
    for (const TempFile& f : m->created)
        if (f.path == path)
            return true;
    return false;
}

// ---- Programs ----

char* KytExecManager_GetSystemPath(const char* name)
{
    if (!name || !*name || strstr(name, ".."))
        return nullptr;
    const std::string path = std::string("/bin/") + name;
    if (access(path.c_str(), X_OK) != 0)
        return nullptr;
    return strdup(path.c_str());
}

void KytExecManager_FreeSystemPath(char* path)
{
    free(path);
}

void KytExecManager_SetPackageFolder(const char* folder)
{
    std::lock_guard<std::mutex> guard(g_packageLock);
    g_packageFolder = folder ? folder : "";
}

namespace {
// "packages" beside the running program (the build's bin/packages) when it holds the package, else the system's
// folder /usr/lib/drex/packages.
std::string DefaultPackagePath(const std::string& leaf)
{
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        std::string dir(self, static_cast<size_t>(n));
        const size_t slash = dir.rfind('/');
        if (slash != std::string::npos) {
            const std::string beside = dir.substr(0, slash) + "/packages/" + leaf;
            if (access(beside.c_str(), X_OK) == 0)
                return beside;
        }
    }
    return "/usr/lib/drex/packages/" + leaf;
}

std::string PackagePath(uint32_t packageId)
{
    const std::string leaf = std::to_string(packageId) + "/" + BINARY_NAME;
    {
        std::lock_guard<std::mutex> guard(g_packageLock);
        if (!g_packageFolder.empty())
            return g_packageFolder + "/" + leaf;
    }
    return DefaultPackagePath(leaf);
}
} // namespace

bool KytExecManager_HasShippedPackage(uint32_t packageId)
{
    struct stat st {};
    const std::string path = PackagePath(packageId);
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool KytExecManager_HasPackage(uint32_t packageId)
{
    return KytExecManager_HasShippedPackage(packageId) || KytBinaryRepo_HasPackage(packageId);
}

int KytExecManager_PreparePackage(uint32_t packageId, kyt_event cancel)
{
    if (KytExecManager_HasShippedPackage(packageId))
        return 1;
    KytBinaryRepo* repo = KytBinaryRepo_Get();
    KytBinaryPackage* package = KytBinaryRepo_GetPackage(repo, packageId, true);
    const int result = package ? KytBinaryPackage_Update(package, cancel) : -1;
    KytBinaryRepo_Release();
    return result;
}

char* KytExecManager_GetBinaryPath(KytExecManager* m, uint32_t packageId)
{
    if (!m)
        return nullptr;
    if (KytExecManager_HasShippedPackage(packageId))
        return strdup(PackagePath(packageId).c_str());
    // Fetched from the repository: only a package that passed its check is ever run.
    char* path = nullptr;
    KytBinaryRepo* repo = KytBinaryRepo_Get();
    if (!m->holdsRepo)
        m->holdsRepo = true; // kept until the manager is freed, so the checked package stays known
    else
        KytBinaryRepo_Release();
    KytBinaryPackage* package = KytBinaryRepo_GetPackage(repo, packageId, true);
    kyt_event cancel = package ? kyt_event_create(true, false) : nullptr;
    char buffer[KYT_PATH_MAX_SIZE];
    if (cancel && KytBinaryPackage_Update(package, cancel) == 1 &&
        KytBinaryPackage_GetBinaryPath(package, buffer, sizeof(buffer)))
        path = strdup(buffer);
    if (cancel)
        kyt_event_close(cancel);
    return path;
}

void KytExecManager_FreeBinaryPath(char* path)
{
    free(path);
}

std::string KytExecManager_FindProgram(const char* name)
{
    const char* path = getenv("PATH");
    std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        size_t end = list.find(':', start);
        if (end == std::string::npos)
            end = list.size();
        const std::string dir = list.substr(start, end - start);
        if (!dir.empty()) {
            const std::string candidate = dir + "/" + name;
            struct stat st {};
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

void KytTask_OnExit(KytSubProcess*, void* task)
{
    if (task)
        DeleteTemp(static_cast<Task*>(task));
}
