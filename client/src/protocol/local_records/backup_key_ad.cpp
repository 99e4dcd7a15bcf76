/*
 * Fills the associated data of a backup key and hashes it in one step; changing which fields are
 * set here changes the hash, and so the salt that is derived from it.
 */
#include "protocol/local_records/backup_key_ad.h"

#include "protocol/dizu/dizu.h"

namespace halcyx {
namespace local_records {

client::BackupKeyAssociatedData MakeBackupKeyAssociatedData(const std::string& uid,
                                                            uint32_t cloud_id) {
  client::BackupKeyAssociatedData record;
  record.set_version(1);
  record.set_uid(uid);
  record.mutable_cloud_id()->set_value(cloud_id);
  return record;
}

tarnik::Hash32 BackupKeyAssociatedDataHash(const std::string& uid, uint32_t cloud_id) {
  return dizu::DizuHash(MakeBackupKeyAssociatedData(uid, cloud_id));
}

}  // namespace local_records
}  // namespace halcyx
