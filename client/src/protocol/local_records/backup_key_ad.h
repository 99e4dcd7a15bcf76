// The associated data of a backup key. It is never sent or stored: only its
// canonical hash is used, as the message of the MAC from which the backup
// key's salt is derived, so which fields are set is fixed here once.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/client/client-types.pb.h"
#include "tarnik/cpp/span.h"

namespace halcyx {
namespace local_records {

// MakeBackupKeyAssociatedData returns the record for the user whose
// identifier text is `uid` on the cloud `cloud_id`: `version` 1, `uid` the
// identifier's bytes and `cloud_id` set also when it is 0 (it then hashes as
// an empty map after its key). Fields 14 and 15 stay unset.
client::BackupKeyAssociatedData MakeBackupKeyAssociatedData(const std::string& uid,
                                                            uint32_t cloud_id);

// BackupKeyAssociatedDataHash returns the canonical hash of that record.
// Cannot fail.
tarnik::Hash32 BackupKeyAssociatedDataHash(const std::string& uid, uint32_t cloud_id);

}  // namespace local_records
}  // namespace halcyx
