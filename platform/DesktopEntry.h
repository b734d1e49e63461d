#pragma once

// The desktop entry's id: the name of the installed .desktop file without its
// extension, and the AppStream component id. Desktops match windows (the
// Wayland app id) and notifications to the entry by it.
inline constexpr char DesktopEntryId[] = "io.github.kavro.Kavro";
