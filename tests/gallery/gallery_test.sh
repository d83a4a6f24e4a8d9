#!/usr/bin/env bash
# The gallery's test: scripts/ui_gallery.sh writes its pictures into a folder of this test's own (removed at the end),
# and every window of the list below must be there at 96 and at 144 DPI, a PNG of its own.
#   gallery_test.sh <source folder> <build folder>
set -euo pipefail
source_dir=$1
build_dir=$2
out=$(mktemp -d "${TMPDIR:-/tmp}/kyt_gallery_XXXXXX")
trap 'rm -rf "$out"' EXIT
if ! bash "$source_dir/scripts/ui_gallery.sh" "$build_dir" "$out" >"$out/run.log" 2>&1; then
  tail -n 60 "$out/run.log"
  echo "the gallery failed"
  exit 1
fi
pictures=(
  # the toolkit's controls and the message window
  buttons labels image_button_normal image_button_hover image_button_pressed menu_bar
  message_information message_question message_error message_warning
  # the main window, its tray menu, the sharer window and the about window
  main_window notify_menu_idle notify_menu_shared notify_menu_shared_sharing
  sharer_window_active sharer_window_suspended sharer_window_waiting sharer_window_inactive about
  # the connection road
  connect_window connection_window credentials_srp credentials_srd credentials_permission_prompt
  certificate_prompt certificate_details certificate_exceptions session_window
  # the options window and what it opens
  options_general options_security options_connectivity options_advanced options_performance options_recording
  options_access_control options_certificates options_credentials credential_store account_status_lines
  oauth_window_failed oauth_window_failed_401
  # bookmarks and invitations
  bookmarks_window bookmarks_window_empty bookmark_editor_add bookmark_editor_edit invitation_share invitation_open
  # the session's companions
  access_prompt chat_window file_transfer exec_form_command exec_form_shell exec_form_process exec_form_query
  exec_sessions exec_details sysreport_window sysreport_window_error sysreport_view
  # the element inspector
  inspector inspector_overlay inspector_editor
)
missing=0
for name in "${pictures[@]}"; do
  for dpi in 96 144; do
    if [ ! -s "$out/${name}_${dpi}.png" ]; then
      echo "missing: ${name}_${dpi}.png"
      missing=$((missing + 1))
    fi
  done
done
count=$(find "$out" -maxdepth 1 -name '*.png' | wc -l)
echo "$count pictures, $missing missing"
[ "$missing" -eq 0 ]
