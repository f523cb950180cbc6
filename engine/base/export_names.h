// The names the engine library exports, for the programs that load it: 21
// plain C names and the decorated name of nt_check_monitor.
#pragma once

#include <cstddef>

constexpr const char* kVelkaspExports[] = {
    "nt_clone_job_new", "nt_clone_connect", "nt_clone_start", "nt_clone_sync", "nt_clone_stop",
    "nt_clone_get_status", "nt_clone_job_free", "nt_get_syncing", "nt_get_total_size", "nt_get_replicate_size",
    "nt_set_notice_snapshot", "nt_is_wait_snapshot", "nt_set_stop_sync", "nt_set_log_path", "nt_get_disk_number",
    "nt_clone_get_fat32_cluster_size", "nt_get_mac_by_get_adapters_addresses", "nt_add_traffic_control",
    "nt_delete_traffic_control", "nt_generated_password", "nt_set_password",
    "_Z16nt_check_monitorP17tagstCloneVolInfoi",
};
constexpr size_t kVelkaspExportCount = sizeof(kVelkaspExports) / sizeof(kVelkaspExports[0]);
