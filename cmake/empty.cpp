// Placeholder so a package library without sources still builds.
