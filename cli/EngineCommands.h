#pragma once

// kavro-cli --engine: which extractor and runtime a download would use, their
// versions, where they come from, and what to do when they will not serve.
int ShowEngine();

// kavro-cli --update-engine: installs or updates the managed extractor and
// runtime; 0 only when both are installed and current.
int UpdateEngine();

// Before a download: when the extractor it would use is not Kavro's own copy
// ready to serve (missing, older than the service needs, without its runtime)
// and KAVRO_EXTRACTOR names none, installs the engine first, printing its
// progress. A failed install is only a warning; the download goes on with what
// there is. Returns 0 to go on, or the exit status when Ctrl-C stopped it.
int PrepareEngineForDownload();
