// The one table of settings keys. Each row:
//   X(access, type, accessor, name, chainable, min, max, default)
// access   PLAIN (getter and setter), NOTIFY (getter and a setter that raises the changed flag), GETONLY (getter
//          only), OWNSET (getter; the setter is written by hand), OWNGET (setter; the getter is written by hand),
//          NONE (no typed accessor: read and written by name or kept in memory)
// type     BOOL, INT (32-bit unsigned value, clamped to min..max on read when max > 0) or STR (UTF-8 text)
// accessor the name after KytSettings_Get / KytSettings_Set
// name     the member in the settings file; a dot separates nested objects
// Rows stay in this order: lookup by name scans them in it.
#pragma once

#include <cstdint>

// Default column of the VazUrl row, reached after the chained files and the own file give no text
// for that key. KYT_SETTINGS_DECLARE drops the default column, so a change here leaves the
// accessor declarations as they are and shows up just where the table is expanded for its
// defaults. A setter may leave out a value that repeats the default, so a file written earlier can
// lack the key, and such a file then follows the new text. The wss scheme means WebSocket over
// TLS.
#define KYT_SETTINGS_VAZ_URL_DEFAULT "wss://broker.drexkyt.net"
// The invitation-link service (an https URL without a path) and the invitation landing page (scheme, host, port).
#define KYT_SETTINGS_LINK_SERVICE_URL_DEFAULT "https://link.drexkyt.net"
// Feeds the InvitationPageUrl row. The same text also stands as the default of UpdateServerUrl and
// WebsiteUrl, but these are three macros behind three keys: a settings file that sets WebsiteUrl
// leaves the invitation page where it is, and moving the host for good means editing each macro.
// No port is written, so the https default of 443 applies.
#define KYT_SETTINGS_INVITATION_PAGE_URL_DEFAULT "https://drexkyt.net"
// The updater's servers (scheme and host), the package tool that installs the product and the publisher's key.
#define KYT_SETTINGS_UPDATE_SERVER_URL_DEFAULT "https://drexkyt.net"
// Belongs to the DownloadServerUrl row, which stands apart from UpdateServerUrl in the table. It
// is easily mixed up with KYT_SETTINGS_DOWNLOAD_PAGE_URL_DEFAULT: this one is a bare scheme and
// host for the updater, the other a full page address with a path. The two keys resolve
// separately, so overriding DownloadServerUrl in a file does not change the page a user is sent
// to.
#define KYT_SETTINGS_DOWNLOAD_SERVER_URL_DEFAULT "https://download.drexkyt.net"
// Default of UpdateInstaller, the Debian package tool given by its absolute path, so the text
// names one file and does not depend on a PATH search. Where the tool lives elsewhere, a settings
// file can replace it through the key. The row is chainable, so a text in a chained file wins over
// one in the own file.
#define KYT_SETTINGS_UPDATE_INSTALLER_DEFAULT "/usr/bin/dpkg"
// Default of UpdatePublisherKey. The value is the path of a PEM file, not the key text itself,
// unlike KYT_SETTINGS_ANALYTICS_WRITE_KEY_DEFAULT below, which holds its key directly. A file that
// overrides UpdatePublisherKey must therefore give a path too. The table treats both as plain STR
// rows and cannot tell the two kinds of text apart.
#define KYT_SETTINGS_UPDATE_PUBLISHER_KEY_DEFAULT "/usr/share/drex/publisher.pem"
// The telemetry service (scheme and host, no trailing slash), the project the events go to and its write key.
#define KYT_SETTINGS_ANALYTICS_URL_DEFAULT "https://api.keen.io"
// Default of AnalyticsProjectId, which belongs together with AnalyticsUrl and AnalyticsWriteKey.
// The three rows fall back one by one, not as a set: a file that holds AnalyticsProjectId alone
// yields its own project with the address and write key from this header. To point events at
// another project, set each of the keys that differ, in the same file where possible, since a
// chained file can win for one key and not for the next.
#define KYT_SETTINGS_ANALYTICS_PROJECT_DEFAULT "5e3d1b7a9c0f4a2b8d6e1f30"
// Default of AnalyticsWriteKey, paired with the project above, so the two are changed together.
// Whether telemetry is on is a separate matter: that is the AnalyticsEnabled row, with its own
// default of true, and overriding this text does not switch it. The value must be a JSON string in
// a chained file; a number there has the wrong type and is passed over in favour of the own file.
#define KYT_SETTINGS_ANALYTICS_WRITE_KEY_DEFAULT "9F4C2A7E1B3D5F60A8C4E2B19D7F3A5C6E8B0D2F4A1C3E5B7D9F0A2C4E6B8D1F"
// The maker's web site (its product-information page "/productinfo.htm" tells the current version) and the page
// from which a newer version is downloaded.
#define KYT_SETTINGS_WEBSITE_URL_DEFAULT "https://drexkyt.net"
// Default of DownloadPageUrl, written out in full and not built from
// KYT_SETTINGS_WEBSITE_URL_DEFAULT. A file that sets just WebsiteUrl moves the site where the
// current version is looked up, while the download page stays at this address; both keys have to
// be set to move both.
#define KYT_SETTINGS_DOWNLOAD_PAGE_URL_DEFAULT "https://drexkyt.net/download"

// clang-format off
#define KYT_SETTINGS_KEYS(X) \
    X(PLAIN,   INT,  AccessControlViewing,       "AccessControl.Viewing",      true,  1,    4,      1) \
    X(PLAIN,   INT,  AccessControlInteract,      "AccessControl.Interact",     true,  1,    4,      1) \
    X(PLAIN,   INT,  AccessControlClipboard,     "AccessControl.Clipboard",    true,  1,    4,      1) \
    X(PLAIN,   INT,  AccessControlFileTransfer,  "AccessControl.FileTransfer", true,  1,    4,      1) \
    X(PLAIN,   INT,  AccessControlExec,          "AccessControl.Exec",         true,  1,    4,      1) \
    X(PLAIN,   INT,  AccessControlChat,          "AccessControl.Chat",         true,  1,    4,      1) \
    X(PLAIN,   BOOL, AllowNoPassword,            "AllowNoPassword",            true,  0,    0,      true) \
    X(PLAIN,   BOOL, AllowPersonalPassword,      "AllowPersonalPassword",      true,  0,    0,      true) \
    X(PLAIN,   BOOL, AllowSystemAuth,            "AllowSystemAuth",            true,  0,    0,      true) \
    X(PLAIN,   INT,  ApplyKeyCombinations,       "ApplyKeyCombinations",       true,  0,    2,      2) \
    X(NOTIFY,  BOOL, AnalyticsEnabled,           "AnalyticsEnabled",           true,  0,    0,      true) \
    X(PLAIN,   STR,  AnalyticsProjectId,         "AnalyticsProjectId",         true,  0,    0,      KYT_SETTINGS_ANALYTICS_PROJECT_DEFAULT) \
    X(PLAIN,   STR,  AnalyticsUrl,               "AnalyticsUrl",               true,  0,    0,      KYT_SETTINGS_ANALYTICS_URL_DEFAULT) \
    X(PLAIN,   STR,  AnalyticsWriteKey,          "AnalyticsWriteKey",          true,  0,    0,      KYT_SETTINGS_ANALYTICS_WRITE_KEY_DEFAULT) \
    X(PLAIN,   BOOL, AutoLaunchOnUserLogon,      "AutoLaunchOnUserLogon",      true,  0,    0,      false) \
    X(OWNGET,  BOOL, AutomationEnabled,          "AutomationEnabled",          true,  0,    0,      false) \
    X(PLAIN,   BOOL, AutoUpdateEnabled,          "AutoUpdateEnabled",          true,  0,    0,      true) \
    X(PLAIN,   BOOL, ChatLogEnabled,             "ChatLogEnabled",             true,  0,    0,      true) \
    X(PLAIN,   STR,  ChatLogPath,                "ChatLogPath",                true,  0,    0,      nullptr) \
    X(PLAIN,   BOOL, ClientDebugMode,            "ClientDebugMode",            true,  0,    0,      false) \
    X(NOTIFY,  INT,  ControlMode,                "ControlMode",                true,  0,    2,      0) \
    X(PLAIN,   BOOL, CrashReporterAutoUpload,    "CrashReporterAutoUpload",    true,  0,    0,      true) \
    X(NOTIFY,  BOOL, CrashReporterEnabled,       "CrashReporterEnabled",       true,  0,    0,      true) \
    X(PLAIN,   STR,  DownloadServerUrl,          "DownloadServerUrl",          true,  0,    0,      KYT_SETTINGS_DOWNLOAD_SERVER_URL_DEFAULT) \
    X(PLAIN,   BOOL, VazEnabled,                 "VazEnabled",                 true,  0,    0,      true) \
    X(NONE,    STR,  VazId,                      "VazId",                      false, 0,    0,      nullptr) \
    X(PLAIN,   BOOL, VazOnDemand,                "VazOnDemand",                true,  0,    0,      false) \
    X(NONE,    STR,  VazToken,                   "VazToken",                   false, 0,    0,      nullptr) \
    X(PLAIN,   STR,  VazUrl,                     "VazUrl",                     true,  0,    0,      KYT_SETTINGS_VAZ_URL_DEFAULT) \
    X(PLAIN,   INT,  DesktopHeight,              "DesktopHeight",              true,  0,    2160,   0) \
    X(PLAIN,   INT,  DesktopWidth,               "DesktopWidth",               true,  0,    3840,   0) \
    X(PLAIN,   STR,  DownloadPageUrl,            "DownloadPageUrl",            true,  0,    0,      KYT_SETTINGS_DOWNLOAD_PAGE_URL_DEFAULT) \
    X(PLAIN,   BOOL, DisableWallpaper,           "DisableWallpaper",           true,  0,    0,      false) \
    X(PLAIN,   BOOL, DisableFullWindowDrag,      "DisableFullWindowDrag",      true,  0,    0,      false) \
    X(PLAIN,   BOOL, DisableMenuAnimations,      "DisableMenuAnimations",      true,  0,    0,      false) \
    X(PLAIN,   BOOL, DxgiCaptureEnabled,         "DxgiCaptureEnabled",         true,  0,    0,      true) \
    X(PLAIN,   BOOL, ElevationPrompt,            "ElevationPrompt",            true,  0,    0,      false) \
    X(PLAIN,   BOOL, EncryptionEnabled,          "EncryptionEnabled",          true,  0,    0,      true) \
    X(PLAIN,   STR,  FileDownloadPath,           "FileDownloadPath",           true,  0,    0,      nullptr) \
    X(PLAIN,   INT,  FileTransferChunkInterval,  "FileTransferChunkInterval",  true,  0,    1000,   100) \
    X(NONE,    BOOL, ForceRelay,                 "ForceRelay",                 true,  0,    0,      false) \
    X(PLAIN,   STR,  FriendlyName,               "FriendlyName",               true,  0,    0,      nullptr) \
    X(PLAIN,   BOOL, GeneratedPasswordAutoReset, "GeneratedPasswordAutoReset", true,  0,    0,      true) \
    X(PLAIN,   INT,  GeneratedPasswordCharSet,   "GeneratedPasswordCharSet",   true,  0,    0,      1) \
    X(PLAIN,   INT,  GeneratedPasswordLength,    "GeneratedPasswordLength",    true,  0,    0,      6) \
    X(PLAIN,   BOOL, GeneratedPasswordReuse,     "GeneratedPasswordReuse",     true,  0,    0,      true) \
    X(PLAIN,   STR,  InvitationPageUrl,          "InvitationPageUrl",          true,  0,    0,      KYT_SETTINGS_INVITATION_PAGE_URL_DEFAULT) \
    X(PLAIN,   STR,  Language,                   "Language",                   true,  0,    0,      "en") \
    X(PLAIN,   BOOL, LanguageAuto,               "LanguageAuto",               true,  0,    0,      false) \
    X(PLAIN,   STR,  LinkServiceUrl,             "LinkServiceUrl",             true,  0,    0,      KYT_SETTINGS_LINK_SERVICE_URL_DEFAULT) \
    X(NOTIFY,  INT,  LoggingLevel,               "LoggingLevel",               true,  0,    0,      6) \
    X(PLAIN,   STR,  LoggingFilter,              "LoggingFilter",              true,  0,    0,      nullptr) \
    X(PLAIN,   BOOL, MinimizeToNotificationArea, "MinimizeToNotificationArea", true,  0,    0,      false) \
    X(PLAIN,   INT,  MaxFrameRate,               "MaxFrameRate",               true,  1,    30,     30) \
    X(PLAIN,   INT,  PendingAuthenticationTimeout, "PendingAuthenticationTimeout", true, 1, 3600, 60) \
    X(PLAIN,   INT,  PendingSessionTimeout,      "PendingSessionTimeout",      true,  1,    3600,   60) \
    X(PLAIN,   STR,  PersonalPassword,           "PersonalPassword",           true,  0,    0,      nullptr) \
    X(PLAIN,   INT,  PersonalPasswordType,       "PersonalPasswordType",       true,  0,    0,      0) \
    X(PLAIN,   INT,  PreferredCodecId,           "PreferredCodecId",           true,  0,    3,      0) \
    X(PLAIN,   INT,  PreferredLoginSessionType,  "PreferredLoginSessionType",  true,  0,    2,      0) \
    X(PLAIN,   BOOL, PreferRelay,                "PreferRelay",                true,  0,    0,      false) \
    X(PLAIN,   INT,  QualityMode,                "QualityMode",                true,  1,    3,      2) \
    X(PLAIN,   BOOL, RecordingEnabled,           "RecordingEnabled",           true,  0,    0,      false) \
    X(PLAIN,   INT,  RecordingFrameRate,         "RecordingFrameRate",         true,  1,    30,     15) \
    X(PLAIN,   INT,  RecordingMinFrameRate,      "RecordingMinFrameRate",      true,  1,    30,     5) \
    X(PLAIN,   STR,  RecordingPath,              "RecordingPath",              true,  0,    0,      nullptr) \
    X(PLAIN,   INT,  RecordingVideoQuality,      "RecordingVideoQuality",      true,  1,    10,     5) \
    X(GETONLY, INT,  SchemaVersion,              "SchemaVersion",              true,  0,    0,      1) \
    X(PLAIN,   BOOL, SessionShortcutsEnabled,    "SessionShortcutsEnabled",    true,  0,    0,      true) \
    X(PLAIN,   BOOL, ShowMainWindowOnLaunch,     "ShowMainWindowOnLaunch",     true,  0,    0,      true) \
    X(OWNSET,  STR,  SourceHostname,             "SourceHost",                 true,  0,    0,      nullptr) \
    X(PLAIN,   STR,  SourcePassword,             "SourcePass",                 true,  0,    0,      nullptr) \
    X(PLAIN,   INT,  SourcePort,                 "SourcePort",                 true,  0,    0,      4489) \
    X(PLAIN,   STR,  SourceUsername,             "SourceUser",                 true,  0,    0,      nullptr) \
    X(OWNSET,  STR,  TargetId,                   "TargetId",                   true,  0,    0,      nullptr) \
    X(OWNSET,  STR,  TargetHostname,             "TargetHost",                 true,  0,    0,      nullptr) \
    X(NONE,    STR,  TargetPass,                 "TargetPass",                 false, 0,    0,      nullptr) \
    X(OWNSET,  INT,  TargetPort,                 "TargetPort",                 true,  0,    0,      4489) \
    X(PLAIN,   STR,  TargetUsername,             "TargetUser",                 true,  0,    0,      nullptr) \
    X(PLAIN,   BOOL, UdpTransport,               "UdpTransport",               true,  0,    0,      false) \
    X(PLAIN,   INT,  UpdateCheckInterval,        "UpdateCheckInterval",        true,  3600, 604800, 86400) \
    X(PLAIN,   STR,  UpdateInstaller,            "UpdateInstaller",            true,  0,    0,      KYT_SETTINGS_UPDATE_INSTALLER_DEFAULT) \
    X(PLAIN,   STR,  UpdatePublisherKey,         "UpdatePublisherKey",         true,  0,    0,      KYT_SETTINGS_UPDATE_PUBLISHER_KEY_DEFAULT) \
    X(PLAIN,   INT,  UpdateRetryInterval,        "UpdateRetryInterval",        true,  900,  900,    900) \
    X(PLAIN,   STR,  UpdateServerUrl,            "UpdateServerUrl",            true,  0,    0,      KYT_SETTINGS_UPDATE_SERVER_URL_DEFAULT) \
    X(PLAIN,   BOOL, VersionCheck,               "VersionCheck",               true,  0,    0,      true) \
    X(PLAIN,   STR,  WebsiteUrl,                 "WebsiteUrl",                 true,  0,    0,      KYT_SETTINGS_WEBSITE_URL_DEFAULT) \
    X(NONE,    INT,  AuthenticationType,         "AuthenticationType",         false, 0,    8,      0)
// clang-format on

// C++ types of the accessors, by the row's type column.
#define KYT_SETTINGS_CTYPE_BOOL bool
// Reached by pasting the row's type onto KYT_SETTINGS_CTYPE_, so a new type in the table needs a
// macro here or the declarations do not compile. The MaxFrameRate row gives uint32_t
// KytSettings_GetMaxFrameRate(const KytSettings*) and a setter taking uint32_t. With its range of
// 1 to 30, a stored 45 reads as 30 and a stored 0 as 1, while GeneratedPasswordLength has maximum
// 0 and is not clamped. KytSettings_GetOptionMinMaxValues reports bounds as int32_t, so a row's
// bounds must fit that signed type too.
#define KYT_SETTINGS_CTYPE_INT uint32_t
// Getter result and setter argument of the STR rows. A row whose default is nullptr, such as
// ChatLogPath, yields a null pointer when no file holds the key, so callers must test for it;
// Language falls back to "en" instead. Since the pointer is borrowed, copy the text before calling
// a setter: a pointer from KytSettings_GetSourceUsername must not be used after
// KytSettings_SetSourcePassword. INT, BOOL and STR must not be macros themselves where the table
// is expanded, because KYT_SETTINGS_DECLARE passes the type on already expanded and the pasted
// name would then be wrong.
#define KYT_SETTINGS_CTYPE_STR const char*
