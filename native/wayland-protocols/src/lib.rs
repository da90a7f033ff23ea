// Nothing to build: the crates are fetched for their protocol descriptions only.
