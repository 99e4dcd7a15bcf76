#pragma once

#include <array>
#include <string_view>

// The shared table of text constants: bulletin-board categories, storage and
// meeting-value names, and domain-separation labels. Every value enters bytes
// that are signed, derived, stored or exchanged with other clients and the
// host, so each is fixed byte for byte, case included, and is never assembled
// from pieces at run time. A constant's bytes are its characters alone: the
// terminator of the array never enters a hash, a derivation or a key.
//
// The constants are constexpr arrays, so they are built at compile time and
// readable from any thread and from any static initialiser. The table sits in
// the crypto layer, the floor under both the key types and the schema
// helpers, so that both can name the same labels.

namespace halcyx {
namespace constants {

// Bulletin-board categories under which posts are made and dispatched. A
// category is matched whole: "pkp" and "pkp_" are different names.
inline constexpr char kBoardCategoryMeetingKey[] = "mk";
inline constexpr char kBoardCategoryMeetingLock[] = "ml";
inline constexpr char kBoardCategoryMeetingLockRejection[] = "mlr";
inline constexpr char kBoardCategoryMeetingRejection[] = "mr";
inline constexpr char kBoardCategoryParticipantKeyPack[] = "pkp";
inline constexpr char kBoardCategoryIdentitySharingToken[] = "ist";
// Kept with the categories; nothing posts under them yet.
inline constexpr char kBoardCategoryWekr[] = "wekr";
inline constexpr char kRoleAdmin[] = "admin";
inline constexpr char kRoleWriter[] = "writer";

// Secret-store names. A device-key or identity-provider record name is the
// prefix, ":" and a hash of the user and device; the ephemeral-key list is
// stored under its name alone.
inline constexpr char kSecretStorePrefixDeviceKeyLegacy[] = "UDK1";
inline constexpr char kSecretStorePrefixDeviceKey[] = "UDK2";
inline constexpr char kSecretStorePrefixDeviceIdLegacy[] = "UDID";
inline constexpr char kSecretStoreKeySavedEphemeralDeviceKeys[] = "UEDKS";
inline constexpr char kSecretStorePrefixIdpDetails[] = "UIDPD";
// First part of the key of a cached device secret, in the process and in the
// host's memory store.
inline constexpr char kDeviceSecretCachePrefix[] = "dkc_";

// Meeting-value keys. A key is matched whole: "ff_" is not the feature-flags key.
inline constexpr char kMeetingValueKeyMeetingKeyGeneration[] = "mkg";
inline constexpr char kMeetingValueKeyHeartbeat[] = "hb";
inline constexpr char kMeetingValueKeyFeatureFlags[] = "ff";
// Prefix of the keys of leader-participant-list chain links.
inline constexpr char kMeetingValueKeyChainLinkPrefix[] = "lpl_";

// Storage names kept in the table for other clients; nothing here reads or
// writes under them yet, but their text is fixed all the same.
inline constexpr char kStorageMdksPrefix[] = "mdks_";
inline constexpr char kStorageFfPrefix[] = "ff_";
inline constexpr char kStorageLiteLock[] = "litelock";
inline constexpr char kStoragePkpPrefix[] = "pkp_";
inline constexpr char kStoragePpkPrefix[] = "ppk_";
inline constexpr char kStorageWekrPrefix[] = "wekr_";
inline constexpr char kStorageWekfp[] = "wekfp";
inline constexpr char kStorageInMemoryDatabase[] = ":memory:";
inline constexpr char kStorageDatabaseName[] = "halcyx";
inline constexpr char kStorageEncryptedDatabaseSuffix[] = ".enc.db";

// Domain-separation labels. Most read "Halcyx", phase, scope, kind and name
// joined by hyphens; the kind names the usual use, but what binds both sides
// is the exact string (the meeting-seed box, for one, encrypts under a "Sig"
// label). A "Sig" label given to a device key's sign_hash or verify_hash is
// hashed in front of the signed hash. Labels without a comment have no user
// yet; their text is fixed all the same.

// Phase 1, ClientOnly.
// Context of the device-key signature on an encryption-key announcement.
inline constexpr char kLabel1ClientOnlySigEncryptionKeyAnnouncement[] =
    "Halcyx-1-ClientOnly-Sig-EncryptionKeyAnnouncement";
// Context of the device-key signature on the identity part of a key pack.
inline constexpr char kLabel1ClientOnlySigIdentityAnnouncement[] =
    "Halcyx-1-ClientOnly-Sig-IdentityAnnouncement";
// Context of the leader's signature on a heartbeat.
inline constexpr char kLabel1ClientOnlySigLeaderParticipantList[] =
    "Halcyx-1-ClientOnly-Sig-LeaderParticipantList";
// Context of the signature on a meeting lock request.
inline constexpr char kLabel1ClientOnlySigMeetingLockRequest[] =
    "Halcyx-1-ClientOnly-Sig-MeetingLockRequest";
// Context of the signature on a meeting lock rejection.
inline constexpr char kLabel1ClientOnlySigMeetingLockRejection[] =
    "Halcyx-1-ClientOnly-Sig-MeetingLockRejection";
// Context of the signature on a meeting rejection.
inline constexpr char kLabel1ClientOnlySigMeetingRejection[] =
    "Halcyx-1-ClientOnly-Sig-MeetingRejection";
// Label of the key derivation (seed to symmetric key) for the box that carries a meeting seed to
// one participant.
inline constexpr char kLabel1ClientOnlyKDFKeyMeetingSeed[] =
    "Halcyx-1-ClientOnly-KDF-KeyMeetingSeed";
inline constexpr char kLabel1ClientOnlyKDFKeyMeetingSeedLite[] =
    "Halcyx-1-ClientOnly-KDF-KeyMeetingSeed-Lite";
// Context string of the symmetric encryption of that meeting-seed box.
inline constexpr char kLabel1ClientOnlySigEncryptionKeyMeetingSeed[] =
    "Halcyx-1-ClientOnly-Sig-EncryptionKeyMeetingSeed";
inline constexpr char kLabel1ClientOnlySigEncryptionKeyMeetingSeedLite[] =
    "Halcyx-1-ClientOnly-Sig-EncryptionKeyMeetingSeed-Lite";
// Label of the derivation of the secret-store sealing key from the key-wrapping key.
inline constexpr char kLabel1ClientOnlyKDFSecretStoreEncryptionKeyFromKWK[] =
    "Halcyx-1-ClientOnly-KDF-SecretStoreEncryptionKeyFromKWK";
// Context of the bound-key sealing of the device secrets kept in the secret store.
inline constexpr char kLabel1ClientOnlyKDFSecretStore[] = "Halcyx-1-ClientOnly-KDF-SecretStore";
// Info of the key derivation of a per-sender media key from a meeting key.
inline constexpr char kLabel1ClientOnlyKDFKeySessionKey[] = "Halcyx-1-ClientOnly-KDF-KeySessionKey";
// Label of the security-code digits.
inline constexpr char kLabel1ClientOnlyMACSecurityCode[] = "Halcyx-1-ClientOnly-MAC-SecurityCode";
inline constexpr char kLabel1ClientOnlyKDFPerPacketKeyBox[] =
    "Halcyx-1-ClientOnly-KDF-PerPacketKeyBox";
inline constexpr char kLabel1ClientOnlySigPerPacketKeyBox[] =
    "Halcyx-1-ClientOnly-Sig-PerPacketKeyBox";
inline constexpr char kLabel1ClientOnlyKDFSQLite[] = "Halcyx-1-ClientOnly-KDF-SQLite";
inline constexpr char kLabel1ClientOnlyHashMeetingLockLite[] =
    "Halcyx-1-ClientOnly-Hash-MeetingLockLite";
inline constexpr char kLabel1ClientOnlySigMeetingLockLite[] =
    "Halcyx-1-ClientOnly-Sig-MeetingLockLite";
// Context of the device-key signature on an identity-provider attestation.
inline constexpr char kLabelIdpAttestation[] = "Zqeyxh-3-QfkirwGira-Dmu-AhziwrrsWjhfyyrymrx";
// Label of the derivation of the X25519 seed from a backup key.
inline constexpr char kLabel1ClientOnlyKDFBackupKeyV0[] = "Halcyx-1-ClientOnly-KDF-BackupKey-v0";
// Label of the derivation of the Ed25519 seed from a backup key.
inline constexpr char kLabel1ClientOnlySigBackupKeyV0[] = "Halcyx-1-ClientOnly-Sig-BackupKey-v0";
inline constexpr char kLabelZODudive1ClientOnlySigNonE2EEMeshMeetingSenderSigning[] =
    "ZODudive-1-ClientOnly-Sig-NonE2EEMeshMeetingSenderSigning";

// Phase 1, SharedClient.
// Context of the device-key signature on a device-key post to the key server.
inline constexpr char kLabel1SharedClientSigPostDeviceKey[] =
    "Halcyx-1-SharedClient-Sig-PostDeviceKey";
inline constexpr char kLabel1SharedClientSigPostRevokeDeviceKey[] =
    "Halcyx-1-SharedClient-Sig-PostRevokeDeviceKey";

// Phase 1, SharedServer.
// Context under which the key server's signature on a meeting binding is verified with the server
// keys.
inline constexpr char kLabel1SharedServerSigMeetingBinding[] =
    "Halcyx-1-SharedServer-Sig-MeetingBinding";
// Context of the participant's device-key signature on its meeting-binding request.
inline constexpr char kLabel1SharedServerSigMeetingBindingRequest[] =
    "Halcyx-1-SharedServer-Sig-MeetingBindingRequest";
// Context of the signature on a key-server signing key.
inline constexpr char kLabel1SharedServerSigServerKey[] = "Halcyx-1-SharedServer-Sig-ServerKey";
inline constexpr char kLabel1SharedServerSigPhoneCallBindingRequest[] =
    "Halcyx-1-SharedServer-Sig-PhoneCallBindingRequest";
inline constexpr char kLabel1SharedServerSigPhoneCallBinding[] =
    "Halcyx-1-SharedServer-Sig-PhoneCallBinding";

// Phase 2, ClientOnly.
inline constexpr char kLabel2ClientOnlyKDFTailFingerprint[] =
    "Halcyx-2-ClientOnly-KDF-TailFingerprint";
inline constexpr char kLabel2ClientOnlyKDFPerUserX25519[] = "Halcyx-2-ClientOnly-KDF-PerUserX25519";
inline constexpr char kLabel2ClientOnlyKDFPerUserRandomizationSeed[] =
    "Halcyx-2-ClientOnly-KDF-PerUserRandomizationSeed";
inline constexpr char kLabel2ClientOnlyKDFPerUserRandomizationCommitment[] =
    "Halcyx-2-ClientOnly-KDF-PerUserRandomizationCommitment";
inline constexpr char kLabel2ClientOnlyKDFPerUserSymmetricKey[] =
    "Halcyx-2-ClientOnly-KDF-PerUserSymmetricKey";
inline constexpr char kLabel2ClientOnlyADPUKPropagation[] = "Halcyx-2-ClientOnly-AD-PUKPropagation";
inline constexpr char kLabel2ClientOnlyKDFPerUserApplication0_Seed[] =
    "Halcyx-2-ClientOnly-KDF-PerUserApplication0_Seed";
inline constexpr char kLabel2ClientOnlyKDFPerUserApplication1_Seed[] =
    "Halcyx-2-ClientOnly-KDF-PerUserApplication1_Seed";
inline constexpr char kLabel2ClientOnlyKDFPerUserApplication2_Seed[] =
    "Halcyx-2-ClientOnly-KDF-PerUserApplication2_Seed";
inline constexpr char kLabel2ClientOnlyKDFPerUserApplication3_Seed[] =
    "Halcyx-2-ClientOnly-KDF-PerUserApplication3_Seed";
inline constexpr char kLabel2ClientOnlyKDFPerUserApplication0_X25519[] =
    "Halcyx-2-ClientOnly-KDF-PerUserApplication0_X25519";
inline constexpr char kLabel2ClientOnlyKDFPerUserApplication1_X25519[] =
    "Halcyx-2-ClientOnly-KDF-PerUserApplication1_X25519";
inline constexpr char kLabel2ClientOnlyKDFPerUserApplication2_X25519[] =
    "Halcyx-2-ClientOnly-KDF-PerUserApplication2_X25519";
inline constexpr char kLabel2ClientOnlyKDFPerUserApplication3_X25519[] =
    "Halcyx-2-ClientOnly-KDF-PerUserApplication3_X25519";
inline constexpr char kLabel2ClientOnlyKDFPhoneKeySessionKey[] =
    "Halcyx-2-ClientOnly-KDF-PhoneKeySessionKey";
inline constexpr char kLabel2ClientOnlyKDFPhoneSecurityCode[] =
    "Halcyx-2-ClientOnly-KDF-PhoneSecurityCode";
inline constexpr char kLabel2ClientOnlyKDFPerUserEmailSeed[] =
    "Halcyx-2-ClientOnly-KDF-PerUserEmailSeed";
inline constexpr char kLabel2ClientOnlyKDFPerUserEmailX25519[] =
    "Halcyx-2-ClientOnly-KDF-PerUserEmailX25519";
inline constexpr char kLabel2ClientOnlyKDFPerUserEmailRandomizationSeed[] =
    "Halcyx-2-ClientOnly-KDF-PerUserEmailRandomizationSeed";
inline constexpr char kLabel2ClientOnlyKDFPerUserEmailRandomizationCommitment[] =
    "Halcyx-2-ClientOnly-KDF-PerUserEmailRandomizationCommitment";
inline constexpr char kLabel2ClientOnlyKDFSymmetricLabels[] =
    "Halcyx-2-ClientOnly-KDF-SymmetricLabels";
inline constexpr char kLabel2ClientOnlyKDFSymmetricSubject[] =
    "Halcyx-2-ClientOnly-KDF-SymmetricSubject";
inline constexpr char kLabel2ClientOnlyKDFAsymmetricLabel[] =
    "Halcyx-2-ClientOnly-KDF-AsymmetricLabel";
inline constexpr char kLabel2ClientOnlyKDFAsymmetricSubject[] =
    "Halcyx-2-ClientOnly-KDF-AsymmetricSubject";
inline constexpr char kLabel2ClientOnlyKDFAsymmetricUserSettingSignature[] =
    "Halcyx-2-ClientOnly-KDF-AsymmetricUserSettingSignature";
inline constexpr char kLabel2ClientOnlyKDFAsymmetricUserSettingVacationResponse[] =
    "Halcyx-2-ClientOnly-KDF-AsymmetricUserSettingVacationResponse";
inline constexpr char kLabel2ClientOnlyKDFSymmetricUserSettingSignature[] =
    "Halcyx-2-ClientOnly-KDF-SymmetricUserSettingSignature";
inline constexpr char kLabel2ClientOnlyKDFSymmetricUserSettingVacationResponse[] =
    "Halcyx-2-ClientOnly-KDF-SymmetricUserSettingVacationResponse";
inline constexpr char kLabel2ClientOnlyKDFWEKFingerprint[] =
    "Halcyx-2-ClientOnly-KDF-WEKFingerprint";

// Phase 2, SharedClient.
// Context of the device-key signature on the authentication bundle of a key-server request.
inline constexpr char kLabel2SharedClientSigDeviceKeyAuthBundle[] =
    "Halcyx-2-SharedClient-Sig-DeviceKeyAuthBundle";
inline constexpr char kLabel2SharedClientSigUserRoot[] = "Halcyx-2-SharedClient-Sig-UserRoot";
inline constexpr char kLabel2SharedClientSigDeviceAdd[] = "Halcyx-2-SharedClient-Sig-DeviceAdd";
inline constexpr char kLabel2SharedClientSigDeviceApprove[] =
    "Halcyx-2-SharedClient-Sig-DeviceApprove";
inline constexpr char kLabel2SharedClientSigDeviceRevoke[] =
    "Halcyx-2-SharedClient-Sig-DeviceRevoke";
inline constexpr char kLabel2SharedClientSigPUKRotate[] = "Halcyx-2-SharedClient-Sig-PUKRotate";
inline constexpr char kLabel2SharedClientSigDeviceRotateExisting[] =
    "Halcyx-2-SharedClient-Sig-DeviceRotateExisting";
inline constexpr char kLabel2SharedClientSigDeviceRotateNew[] =
    "Halcyx-2-SharedClient-Sig-DeviceRotateNew";
inline constexpr char kLabel2SharedClientSigDeviceRenameExisting[] =
    "Halcyx-2-SharedClient-Sig-DeviceRenameExisting";
inline constexpr char kLabel2SharedClientSigContactSyncCheckpoint[] =
    "Halcyx-2-SharedClient-Sig-ContactSyncCheckpoint";

// Phase 2, SharedServer.
inline constexpr char kLabel2SharedServerKDFSigchainAccessToken[] =
    "Halcyx-2-SharedServer-KDF-SigchainAccessToken";

// Phase 2, ServerOnly.
inline constexpr char kLabel2ServerOnlyKDFSymmetricPLMS[] = "Halcyx-2-ServerOnly-KDF-SymmetricPLMS";
inline constexpr char kLabel2ServerOnlyKDFAsymmetricLabel[] =
    "Halcyx-2-ServerOnly-KDF-AsymmetricLabel";
inline constexpr char kLabel2ServerOnlyKDFSymmetricLabel[] =
    "Halcyx-2-ServerOnly-KDF-SymmetricLabel";

// Phase 3, ClientOnly.
inline constexpr char kLabel3ClientOnlyKDFPerGroupX25519[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupX25519";
inline constexpr char kLabel3ClientOnlyKDFPerGroupRandomizationSeed[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupRandomizationSeed";
inline constexpr char kLabel3ClientOnlyKDFPerGroupRandomizationCommitment[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupRandomizationCommitment";
inline constexpr char kLabel3ClientOnlyKDFPerGroupSymmetricKey[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupSymmetricKey";
inline constexpr char kLabel3ClientOnlyADPGKPropagationViaPUK[] =
    "Halcyx-3-ClientOnly-AD-PGKPropagationViaPUK";
inline constexpr char kLabel3ClientOnlyADPGKPropagationViaPGK[] =
    "Halcyx-3-ClientOnly-AD-PGKPropagationViaPGK";
inline constexpr char kLabel3ClientOnlyKDFPerGroupApplication0_Seed[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupApplication0_Seed";
inline constexpr char kLabel3ClientOnlyKDFPerGroupApplication1_Seed[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupApplication1_Seed";
inline constexpr char kLabel3ClientOnlyKDFPerGroupApplication2_Seed[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupApplication2_Seed";
inline constexpr char kLabel3ClientOnlyKDFPerGroupApplication3_Seed[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupApplication3_Seed";
inline constexpr char kLabel3ClientOnlyKDFPerGroupApplication0_X25519[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupApplication0_X25519";
inline constexpr char kLabel3ClientOnlyKDFPerGroupApplication1_X25519[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupApplication1_X25519";
inline constexpr char kLabel3ClientOnlyKDFPerGroupApplication2_X25519[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupApplication2_X25519";
inline constexpr char kLabel3ClientOnlyKDFPerGroupApplication3_X25519[] =
    "Halcyx-3-ClientOnly-KDF-PerGroupApplication3_X25519";

// Phase 3, SharedClient.
inline constexpr char kLabel3SharedClientSigGroupRoot[] = "Halcyx-3-SharedClient-Sig-GroupRoot";
inline constexpr char kLabel3SharedClientSigGroupApproveMembers[] =
    "Halcyx-3-SharedClient-Sig-GroupApproveMembers";
inline constexpr char kLabel3SharedClientSigGroupRoster[] = "Halcyx-3-SharedClient-Sig-GroupRoster";
inline constexpr char kLabel3SharedClientSigGroupSettings[] =
    "Halcyx-3-SharedClient-Sig-GroupSettings";
inline constexpr char kLabel3SharedClientSigGroupEmailChange[] =
    "Halcyx-3-SharedClient-Sig-GroupEmailChange";
inline constexpr char kLabel3SharedClientSigGroupSelfJoin[] =
    "Halcyx-3-SharedClient-Sig-GroupSelfJoin";
inline constexpr char kLabel3SharedClientSigGroupKeysRoot[] =
    "Halcyx-3-SharedClient-Sig-GroupKeysRoot";
inline constexpr char kLabel3SharedClientSigGroupKeysUpdate[] =
    "Halcyx-3-SharedClient-Sig-GroupKeysUpdate";

// Phase 3, SharedServer.
inline constexpr char kLabel3SharedServerHashEpochRecord[] =
    "Halcyx-3-SharedServer-Hash-EpochRecord";
inline constexpr char kLabel3SharedServerHashHistoryNode[] =
    "Halcyx-3-SharedServer-Hash-HistoryNode";
inline constexpr char kLabel3SharedServerSigHistoryTreeRoot[] =
    "Halcyx-3-SharedServer-Sig-HistoryTreeRoot";
inline constexpr char kLabel3SharedServerHashLeaf[] = "Halcyx-3-SharedServer-Hash-Leaf";
inline constexpr char kLabel3SharedServerHashNode[] = "Halcyx-3-SharedServer-Hash-Node";
inline constexpr char kLabel3SharedServerVRFLabel[] = "Halcyx-3-SharedServer-VRF-Label";

// Phase Email, ClientOnly.
inline constexpr char kLabelEmailClientOnlyKDFSignedManifest[] =
    "Halcyx-Email-ClientOnly-KDF-SignedManifest";
inline constexpr char kLabelEmailClientOnlyKDFUnsignedManifest[] =
    "Halcyx-Email-ClientOnly-KDF-UnsignedManifest";
inline constexpr char kLabelEmailClientOnlySigManifest[] = "Halcyx-Email-ClientOnly-Sig-Manifest";
inline constexpr char kLabelEmailClientOnlyKDFBoxSharedKey[] =
    "Halcyx-Email-ClientOnly-KDF-BoxSharedKey";
inline constexpr char kLabelEmailClientOnlySigLabel[] = "Halcyx-Email-ClientOnly-Sig-Label";
inline constexpr char kLabelEmailClientOnlySigSubject[] = "Halcyx-Email-ClientOnly-Sig-Subject";
inline constexpr char kLabelEmailClientOnlySigUserSettingSignature[] =
    "Halcyx-Email-ClientOnly-Sig-UserSettingSignature";
inline constexpr char kLabelEmailClientOnlySigUserSettingVacationResponse[] =
    "Halcyx-Email-ClientOnly-Sig-UserSettingVacationResponse";

// Phase Email, SharedServer.
inline constexpr char kLabelEmailSharedServerSigServerLabel[] =
    "Halcyx-Email-SharedServer-Sig-ServerLabel";
inline constexpr char kLabelEmailSharedServerSigRecipientSigchainAccessToken[] =
    "Halcyx-Email-SharedServer-Sig-RecipientSigchainAccessToken";

// Phase Email, ServerOnly.
inline constexpr char kLabelEmailServerOnlySigPLMS[] = "Halcyx-Email-ServerOnly-Sig-PLMS";

// Phase Voicemail, ClientOnly.
inline constexpr char kLabelVoicemailClientOnlyKDFUnsignedManifest[] =
    "Halcyx-Voicemail-ClientOnly-KDF-UnsignedManifest";

// The backup-key salt label.
// Salt input of backup-key derivation: its SHA-256 is the HMAC key.
inline constexpr char kLabelBackupKeySalt[] = "Vaziver-7-PeerSide-Grain-RescueWords-w9";

// Every constant of the table, for checks over the whole table.
inline constexpr std::array<std::string_view, 9> kAllCategoriesAndRoles = {
    kBoardCategoryMeetingKey,
    kBoardCategoryMeetingLock,
    kBoardCategoryMeetingLockRejection,
    kBoardCategoryMeetingRejection,
    kBoardCategoryParticipantKeyPack,
    kBoardCategoryIdentitySharingToken,
    kBoardCategoryWekr,
    kRoleAdmin,
    kRoleWriter,
};

inline constexpr std::array<std::string_view, 20> kAllStorageNames = {
    kSecretStorePrefixDeviceKeyLegacy,
    kSecretStorePrefixDeviceKey,
    kSecretStorePrefixDeviceIdLegacy,
    kSecretStoreKeySavedEphemeralDeviceKeys,
    kSecretStorePrefixIdpDetails,
    kDeviceSecretCachePrefix,
    kMeetingValueKeyMeetingKeyGeneration,
    kMeetingValueKeyHeartbeat,
    kMeetingValueKeyFeatureFlags,
    kMeetingValueKeyChainLinkPrefix,
    kStorageMdksPrefix,
    kStorageFfPrefix,
    kStorageLiteLock,
    kStoragePkpPrefix,
    kStoragePpkPrefix,
    kStorageWekrPrefix,
    kStorageWekfp,
    kStorageInMemoryDatabase,
    kStorageDatabaseName,
    kStorageEncryptedDatabaseSuffix,
};

inline constexpr std::array<std::string_view, 114> kAllLabels = {
    kLabel1ClientOnlySigEncryptionKeyAnnouncement,
    kLabel1ClientOnlySigIdentityAnnouncement,
    kLabel1ClientOnlySigLeaderParticipantList,
    kLabel1ClientOnlySigMeetingLockRequest,
    kLabel1ClientOnlySigMeetingLockRejection,
    kLabel1ClientOnlySigMeetingRejection,
    kLabel1ClientOnlyKDFKeyMeetingSeed,
    kLabel1ClientOnlyKDFKeyMeetingSeedLite,
    kLabel1ClientOnlySigEncryptionKeyMeetingSeed,
    kLabel1ClientOnlySigEncryptionKeyMeetingSeedLite,
    kLabel1ClientOnlyKDFSecretStoreEncryptionKeyFromKWK,
    kLabel1ClientOnlyKDFSecretStore,
    kLabel1ClientOnlyKDFKeySessionKey,
    kLabel1ClientOnlyMACSecurityCode,
    kLabel1ClientOnlyKDFPerPacketKeyBox,
    kLabel1ClientOnlySigPerPacketKeyBox,
    kLabel1ClientOnlyKDFSQLite,
    kLabel1ClientOnlyHashMeetingLockLite,
    kLabel1ClientOnlySigMeetingLockLite,
    kLabelIdpAttestation,
    kLabel1ClientOnlyKDFBackupKeyV0,
    kLabel1ClientOnlySigBackupKeyV0,
    kLabelZODudive1ClientOnlySigNonE2EEMeshMeetingSenderSigning,
    kLabel1SharedClientSigPostDeviceKey,
    kLabel1SharedClientSigPostRevokeDeviceKey,
    kLabel1SharedServerSigMeetingBinding,
    kLabel1SharedServerSigMeetingBindingRequest,
    kLabel1SharedServerSigServerKey,
    kLabel1SharedServerSigPhoneCallBindingRequest,
    kLabel1SharedServerSigPhoneCallBinding,
    kLabel2ClientOnlyKDFTailFingerprint,
    kLabel2ClientOnlyKDFPerUserX25519,
    kLabel2ClientOnlyKDFPerUserRandomizationSeed,
    kLabel2ClientOnlyKDFPerUserRandomizationCommitment,
    kLabel2ClientOnlyKDFPerUserSymmetricKey,
    kLabel2ClientOnlyADPUKPropagation,
    kLabel2ClientOnlyKDFPerUserApplication0_Seed,
    kLabel2ClientOnlyKDFPerUserApplication1_Seed,
    kLabel2ClientOnlyKDFPerUserApplication2_Seed,
    kLabel2ClientOnlyKDFPerUserApplication3_Seed,
    kLabel2ClientOnlyKDFPerUserApplication0_X25519,
    kLabel2ClientOnlyKDFPerUserApplication1_X25519,
    kLabel2ClientOnlyKDFPerUserApplication2_X25519,
    kLabel2ClientOnlyKDFPerUserApplication3_X25519,
    kLabel2ClientOnlyKDFPhoneKeySessionKey,
    kLabel2ClientOnlyKDFPhoneSecurityCode,
    kLabel2ClientOnlyKDFPerUserEmailSeed,
    kLabel2ClientOnlyKDFPerUserEmailX25519,
    kLabel2ClientOnlyKDFPerUserEmailRandomizationSeed,
    kLabel2ClientOnlyKDFPerUserEmailRandomizationCommitment,
    kLabel2ClientOnlyKDFSymmetricLabels,
    kLabel2ClientOnlyKDFSymmetricSubject,
    kLabel2ClientOnlyKDFAsymmetricLabel,
    kLabel2ClientOnlyKDFAsymmetricSubject,
    kLabel2ClientOnlyKDFAsymmetricUserSettingSignature,
    kLabel2ClientOnlyKDFAsymmetricUserSettingVacationResponse,
    kLabel2ClientOnlyKDFSymmetricUserSettingSignature,
    kLabel2ClientOnlyKDFSymmetricUserSettingVacationResponse,
    kLabel2ClientOnlyKDFWEKFingerprint,
    kLabel2SharedClientSigDeviceKeyAuthBundle,
    kLabel2SharedClientSigUserRoot,
    kLabel2SharedClientSigDeviceAdd,
    kLabel2SharedClientSigDeviceApprove,
    kLabel2SharedClientSigDeviceRevoke,
    kLabel2SharedClientSigPUKRotate,
    kLabel2SharedClientSigDeviceRotateExisting,
    kLabel2SharedClientSigDeviceRotateNew,
    kLabel2SharedClientSigDeviceRenameExisting,
    kLabel2SharedClientSigContactSyncCheckpoint,
    kLabel2SharedServerKDFSigchainAccessToken,
    kLabel2ServerOnlyKDFSymmetricPLMS,
    kLabel2ServerOnlyKDFAsymmetricLabel,
    kLabel2ServerOnlyKDFSymmetricLabel,
    kLabel3ClientOnlyKDFPerGroupX25519,
    kLabel3ClientOnlyKDFPerGroupRandomizationSeed,
    kLabel3ClientOnlyKDFPerGroupRandomizationCommitment,
    kLabel3ClientOnlyKDFPerGroupSymmetricKey,
    kLabel3ClientOnlyADPGKPropagationViaPUK,
    kLabel3ClientOnlyADPGKPropagationViaPGK,
    kLabel3ClientOnlyKDFPerGroupApplication0_Seed,
    kLabel3ClientOnlyKDFPerGroupApplication1_Seed,
    kLabel3ClientOnlyKDFPerGroupApplication2_Seed,
    kLabel3ClientOnlyKDFPerGroupApplication3_Seed,
    kLabel3ClientOnlyKDFPerGroupApplication0_X25519,
    kLabel3ClientOnlyKDFPerGroupApplication1_X25519,
    kLabel3ClientOnlyKDFPerGroupApplication2_X25519,
    kLabel3ClientOnlyKDFPerGroupApplication3_X25519,
    kLabel3SharedClientSigGroupRoot,
    kLabel3SharedClientSigGroupApproveMembers,
    kLabel3SharedClientSigGroupRoster,
    kLabel3SharedClientSigGroupSettings,
    kLabel3SharedClientSigGroupEmailChange,
    kLabel3SharedClientSigGroupSelfJoin,
    kLabel3SharedClientSigGroupKeysRoot,
    kLabel3SharedClientSigGroupKeysUpdate,
    kLabel3SharedServerHashEpochRecord,
    kLabel3SharedServerHashHistoryNode,
    kLabel3SharedServerSigHistoryTreeRoot,
    kLabel3SharedServerHashLeaf,
    kLabel3SharedServerHashNode,
    kLabel3SharedServerVRFLabel,
    kLabelEmailClientOnlyKDFSignedManifest,
    kLabelEmailClientOnlyKDFUnsignedManifest,
    kLabelEmailClientOnlySigManifest,
    kLabelEmailClientOnlyKDFBoxSharedKey,
    kLabelEmailClientOnlySigLabel,
    kLabelEmailClientOnlySigSubject,
    kLabelEmailClientOnlySigUserSettingSignature,
    kLabelEmailClientOnlySigUserSettingVacationResponse,
    kLabelEmailSharedServerSigServerLabel,
    kLabelEmailSharedServerSigRecipientSigchainAccessToken,
    kLabelEmailServerOnlySigPLMS,
    kLabelVoicemailClientOnlyKDFUnsignedManifest,
    kLabelBackupKeySalt,
};

}  // namespace constants
}  // namespace halcyx
