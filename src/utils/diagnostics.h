// The diagnostics archive: one ZIP file that gathers the log files a support request needs, those of the
// application, of the unattended service, of the channel host (the system host's log) and of the session process,
// each only when it is there. The archive is named after the moment of the generation in UTC,
// "DrexKyt_<date>T<hh>_<mm>_<ss>Z.zip" (the colons of the time made "_" so the name is valid everywhere), and lands
// in the output folder or, without one, in the current directory; an archive of the same second replaces the older
// one. Where the logs are looked for:
//   the application's log file (KytApp_GetLogFile);
//   <system folder>/logs/KytService.log (the unattended service);
//   <temporary folder>/DrexHost.log (the channel host: $TMPDIR, else /tmp);
//   <system folder>/Temp/KytSession.log (the session process).
// Only regular files owned by this user or by root are taken, never a symbolic link: the temporary folder is open
// to every account, and nobody else's file (nor one of ours that a planted link names) may end up in an archive
// that the user sends away. The generation runs on the caller's thread and blocks it until the archive is written.
#pragma once

#include "utils/callback.h"

struct KytDiagnostics;

// "OnComplete": function(context, generator, result) after each generation that got as far as the archive.
using KytDiagnosticsOnComplete = void(void* context, KytDiagnostics* generator, int result);

// A new generator with its callback registry, or NULL.
KytDiagnostics* KytDiagnostics_New();
// Replaces the output folder by a copy of the text (NULL clears it); the stored copy, NULL when cleared or for a
// NULL generator.
const char* KytDiagnostics_SetOutputPath(KytDiagnostics* generator, const char* folder);
// The full path of the last archive written or attempted; "" before the first generation, NULL for NULL.
const char* KytDiagnostics_GetFilename(const KytDiagnostics* generator);
// Registers "OnComplete" (the only name); FALSE for another name or a NULL generator.
bool KytDiagnostics_RegisterCallback(KytDiagnostics* generator, const char* name, KytCallbackFunction function,
                                     void* context);
// Writes the archive: 1 when it is complete (also with no log file in it), -1 for a NULL generator, without the
// application object, when the name cannot be made or the archive cannot be written.
int KytDiagnostics_Generate(KytDiagnostics* generator);
void KytDiagnostics_Free(KytDiagnostics* generator);
