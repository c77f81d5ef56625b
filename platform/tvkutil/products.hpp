#pragma once
// Names of the product directories of the update service.

inline constexpr char id_tvkdefs[] = "tvkdefs";
inline constexpr char id_tvkmobile[] = "tvkmobile";
inline constexpr char id_tvkstation[] = "tvkstation";
inline constexpr char id_tvkrelaydefs[] = "tvkrelaydefs";
inline constexpr char id_tvkjunkdefs[] = "tvkjunkdefs";
