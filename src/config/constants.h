// Names shared by the whole tool: settings files, INI groups and keys, arguments, fixed file names.
#pragma once

#include <QString>

namespace names {

// Files
constexpr const char *SystemCfg = "system.cfg";
constexpr const char *UpdateIni = "update.ini";
constexpr const char *InstanceKeySuffix = "SystemObject_Update";

// Groups of system.cfg
constexpr const char *GroupUpdate = "Update";
constexpr const char *GroupServer = "Server";
constexpr const char *GroupGeneral = "General";
constexpr const char *GroupPaths = "Paths";
constexpr const char *GroupProject = "Project";
constexpr const char *GroupApply = "Apply";

// Keys of [Update]
constexpr const char *KeyUrl = "URL";
constexpr const char *KeyExeName = "ExeName";
constexpr const char *KeyHostExe = "HostExe";
constexpr const char *KeyUpdateExe = "UpdateExe";
constexpr const char *KeyUpdateHelperExe = "UpdateHelperExe";
constexpr const char *KeyHttpEnable = "HttpEnable";
constexpr const char *KeyCheckTimeout = "CheckTimeout";
constexpr const char *KeyMaxFileSize = "MaxFileSize";
// Comma-separated base64 Ed25519 keys that a release must be signed with; empty: releases are not verified.
constexpr const char *KeyPublicKey = "PublicKey";
constexpr const char *KeyRetryDelays = "RetryDelays";
// A PEM file of CA certificates that https servers are verified against besides the system's.
constexpr const char *KeyCaFile = "CaFile";
// Comma-separated base64 SHA-256 digests of the SubjectPublicKeyInfo an https server's certificate must carry.
constexpr const char *KeyPinnedKeys = "PinnedKeys";
// The HTTP channel's proxy: empty for the system's settings, "direct" for none, or http://[user:password@]host:port.
constexpr const char *KeyProxy = "Proxy";
// "false" or "0": every changed file is downloaded whole, even where the release offers a patch.
constexpr const char *KeyPatches = "Patches";
// Seconds the update.exe that update-helper has just put in place has to prove that it runs.
constexpr const char *KeySelfUpdateProofSeconds = "SelfUpdateProofSeconds";

// Keys of [Server]
constexpr const char *KeyUpdateServer = "UpdateServer";
constexpr const char *KeyUpdatePort = "UpdatePort";

// Keys of [General]
constexpr const char *KeyVersion = "Version";
constexpr const char *KeyLastCheckTime = "LastCheckTime";

// Keys of [Paths]
constexpr const char *KeyBackup = "Backup";
constexpr const char *KeyTemp = "Temp";
constexpr const char *KeyLog = "Log";

// Keys of [Project]
constexpr const char *KeyName = "Name";
constexpr const char *KeyType = "Type";

// Keys of [Apply]
constexpr const char *KeyReplaceTries = "ReplaceTries";
constexpr const char *KeyReplaceRetryMs = "ReplaceRetryMs";

// Groups of update.ini
constexpr const char *GroupSummary = "Summary";
constexpr const char *GroupVersion = "Version";
constexpr const char *GroupRollBack = "RollBack";

// Keys of [Summary]
constexpr const char *KeyUpdateType = "UpdateType";
constexpr const char *KeyUpdateStrategy = "UpdateStrategy";
constexpr const char *KeyReleaseDate = "ReleaseDate";
constexpr const char *KeyDescription = "Description";
constexpr const char *KeyInstallPackage = "InstallPackage";

// Keys of [Version] (update.ini)
constexpr const char *KeyMinRequiredVersion = "MinRequiredVersion";

// Keys of [RollBack]
constexpr const char *KeyRollBackSrc = "RollBackSrc";
constexpr const char *KeyRollBackDes = "RollBackDes";
constexpr const char *KeyRollBackTip = "RollBackTip";

// Arguments
constexpr const char *ArgHelperSuccess = "HelperSuccess";
constexpr const char *ArgHelperFaile = "HelperFaile";
constexpr const char *ArgConsole = "console";
constexpr const char *ArgUpdateHelper = "updatehelper";
// From update-helper to the new update.exe: prove that you run (update/self-update-proof.txt).
constexpr const char *ArgHelperProof = "HelperProof";
// From update-helper to the old update.exe, followed by why the self-update is undone.
constexpr const char *ArgHelperReason = "HelperReason";

// The first line of the start proof. An update.exe that knows the proof carries this text in its program file
// (it writes it), so update-helper can tell it from one that predates the proof.
constexpr char StartProofMarker[] = "update.exe start proof 1: the new update.exe runs";

} // namespace names

// QString texts used by several subsystems.
namespace texts {

inline const QString UpdateIni = QStringLiteral("update.ini");
inline const QString UpdateExe = QStringLiteral("update.exe");
inline const QString UpdateTmpIni = QStringLiteral("updateTmp.ini");
inline const QString Md5Txt = QStringLiteral("md5.txt");
inline const QString Md5TmpTxt = QStringLiteral("md5Tmp.txt");
inline const QString UpdateFolder = QStringLiteral("update/");
// Below UpdateFolder: how the last run ended, for the host program to read at its next start.
inline const QString LastRunJson = QStringLiteral("last-run.json");
inline const QString ApplyJournalJson = QStringLiteral("apply-journal.json");
// Below UpdateFolder: what the new update.exe of a self-update writes to show update-helper that it runs.
inline const QString SelfUpdateProofTxt = QStringLiteral("self-update-proof.txt");
// What a durable write stages beside the file before it renames it into place.
inline const QString StagedSuffix = QStringLiteral(".new");
inline const QString UpdateGroupPrefix = QStringLiteral("Update/");
inline const QString VersionFolderKey = QStringLiteral("Version/Folder");
inline const QString VersionVersionKey = QStringLiteral("Version/Version");
inline const QString Url = QStringLiteral("URL");
inline const QString ExeName = QStringLiteral("ExeName");
inline const QString SystemCfgPath = QStringLiteral("/system.cfg");

// Status lines of the HTTP window
inline const QString StatusPreparing = QStringLiteral("准备开始更新");
inline const QString StatusUpdating = QStringLiteral("正在更新");
inline const QString StatusCancelling = QStringLiteral("正在取消更新");
inline const QString StatusStopped = QStringLiteral("停止更新");
inline const QString StatusFailed = QStringLiteral("更新失败");

} // namespace texts
