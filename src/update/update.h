// The updater's two entries: install the newest published version of the product over the installed one, and
// remove the installed product, both through the system's package tool (update/install.h). Each runs once in the
// short-lived process of the "install" or "uninstall" sub-command.
//
// Install, in the working folder (the application's updates folder): the published version (update/version.h);
// the package from "local_deb/DrexKyt-<version>-<arch>.deb" of the working folder when that folder exists (its
// signature "<package>.sig" beside it), else downloaded with its signature; either way written as "update.deb.part",
// checked against the publisher's signature and only then renamed to "update.deb", which the package tool installs
// ("-i"). A downloaded package is marked for removal at the next start (update/fs_util.h). A package that fails the
// check is removed and never run.
//
// Uninstall: the package tool's record of the product ("-s drexkyt") gives the installed version; "-r drexkyt"
// removes it.
//
// The C entries answer 1 on success; on failure they log "installation failed: " or "uninstall failed: " and the
// error's message at error level and answer -1.
#pragma once

#include "update/error.h"
#include "update/version.h"

#include <string>

constexpr const char* KYT_UPDATE_TARGET_NAME = "update.deb";
constexpr const char* KYT_UPDATE_LOCAL_FOLDER = "local_deb";

int KytUpdate_Install(const char* workingDir);
int KytUpdate_Uninstall();
// As the two above, with the failure's text (its message and detail) for the caller to show.
int KytUpdate_InstallEx(const char* workingDir, std::string* failure);
int KytUpdate_UninstallEx(std::string* failure);
// The start-up's removal of the files marked in the updates folder.
void KytUpdate_RemovePendingFiles(const char* updatesFolder);

namespace kyt_update::update {

Status update(const std::string& workingDir, const version::UpdateConfig& config);
Status uninstall(const version::UpdateConfig& config);

} // namespace kyt_update::update
