// The plug-in's entry: the exported factories and destroyers are defined in
// cloudos/job/; this unit only gives the shared library its own object.
