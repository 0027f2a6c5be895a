<?php

declare(strict_types=1);

namespace OCA\Quillmere\Service;

use OCP\Lock\ILockingProvider;
use OCP\Lock\LockedException;

/**
 * Applies renames made on disk to the file cache, so that the renamed file or
 * folder keeps its cache row, and with it its file id and everything that
 * points at it (shares, tags, comments, favourites).
 *
 * A rename is applied only when its source is in the cache, its target is not
 * in the cache, both are inside the target's files (TargetFiles), and the
 * target exists on disk, or a later rename of the same list moves it on (a
 * chain such as a→b, b→c, a swap through a temporary name, or a rename in a
 * folder that is moved next). Anything else
 * is left to the scan that follows, which sees what is on disk: then the entry
 * is a delete and an add, as without this app, and nothing is lost.
 *
 * The move itself goes through the storage's cache updater, as a move made
 * through WebDAV or the web interface does, so that sizes, mtimes and etags
 * propagate up to the root of the user's files.
 */
final class RenameApplier {
	public function __construct(
		private readonly ILockingProvider $lockingProvider,
	) {
	}

	/**
	 * @param list<mixed> $renames each ['from' => string, 'to' => string], in order
	 * @return array{applied: list<array{from: string, to: string}>, fellBack: list<array{from: mixed, to: mixed, reason: string}>}
	 */
	public function apply(TargetFiles $files, array $renames): array {
		$applied = [];
		$fellBack = [];
		foreach (array_values($renames) as $index => $rename) {
			$from = is_array($rename) ? ($rename['from'] ?? null) : null;
			$to = is_array($rename) ? ($rename['to'] ?? null) : null;
			try {
				$reason = $this->refusal($files, $renames, $index, $from, $to);
			} catch (\Exception $e) {
				$reason = 'exception: ' . $e->getMessage();
			}
			if ($reason === null) {
				$reason = $this->move($files, $from, $to);
			}
			if ($reason === null) {
				$applied[] = ['from' => $from, 'to' => $to];
			} else {
				$fellBack[] = ['from' => $from, 'to' => $to, 'reason' => $reason];
			}
		}
		return ['applied' => $applied, 'fellBack' => $fellBack];
	}

	/** Why the rename at $index can't be applied, or null when it can. */
	private function refusal(TargetFiles $files, array $renames, int $index, mixed $from, mixed $to): ?string {
		$reason = $files->refusal($from, false);
		if ($reason !== null) {
			return "source: $reason";
		}
		$reason = $files->refusal($to, false);
		if ($reason !== null) {
			return "target: $reason";
		}
		// The cache keeps names in NFC; its scanner skips a name on disk that
		// is not, and drops the cache row of its NFC form. Moving the row
		// there would be answered "applied" and lost at the next scan.
		if (\OC_Util::normalizeUnicode($to) !== $to) {
			return 'the target\'s name is not in Unicode NFC, which Nextcloud does not index';
		}
		if ($from === $to || str_starts_with($to, $from . '/')) {
			return 'the target lies in the source';
		}
		$cache = $files->storage->getCache();
		if (!$cache->inCache($files->internalPath($from))) {
			return 'the source is not in the file cache';
		}
		if ($cache->inCache($files->internalPath($to))) {
			return 'the target is already in the file cache';
		}
		// Checked on disk before the storage is asked anything about the path.
		$reason = $files->diskRefusal($to);
		if ($reason !== null) {
			return "target: $reason";
		}
		if (!$files->storage->file_exists($files->internalPath($to)) && !self::movedOnLater($renames, $index, $to)) {
			return 'the target is not on disk';
		}
		return null;
	}

	/**
	 * True when a rename after $index moves $path, something below it, or a
	 * folder that holds it.
	 */
	private static function movedOnLater(array $renames, int $index, string $path): bool {
		foreach (array_slice(array_values($renames), $index + 1) as $later) {
			$from = is_array($later) ? ($later['from'] ?? null) : null;
			if (is_string($from) && ($from === $path || str_starts_with($from, $path . '/') || str_starts_with($path, $from . '/'))) {
				return true;
			}
		}
		return false;
	}

	/** Moves the cache row; returns why it could not, or null. */
	private function move(TargetFiles $files, string $from, string $to): ?string {
		$storage = $files->storage;
		$source = $files->internalPath($from);
		$target = $files->internalPath($to);
		$locked = [];
		try {
			// The same exclusive locks a move through Nextcloud takes, so that
			// no upload or scan works on either path meanwhile.
			foreach ([$source, $target] as $path) {
				$storage->acquireLock($path, ILockingProvider::LOCK_EXCLUSIVE, $this->lockingProvider);
				$locked[] = $path;
			}
			$cache = $storage->getCache();
			$parent = $files->internalPath(TargetFiles::parentOf($to));
			if (!$cache->inCache($parent)) {
				// A folder made over SMB and not scanned yet: give it (and any
				// missing ancestor) its own row, without its entries, so that the
				// moved row has a parent.
				if ($storage->getScanner()->scanFile($parent) === null) {
					return 'the target\'s folder is not on disk';
				}
			}
			$before = $cache->get($source);
			$storage->getUpdater()->renameFromStorage($storage, $source, $target);
			// The updater takes the target's storage mtime from the disk, as
			// fits a move it has just made itself. Here the disk may hold a
			// later write to the new name too: the row keeps the storage mtime
			// it had, so that the scan sees that write and changes the etag.
			if ($before !== false) {
				$cache->update($before->getId(), ['mtime' => null, 'storage_mtime' => $before->getStorageMTime()]);
			}
			return null;
		} catch (LockedException $e) {
			return 'locked: ' . $e->getMessage();
		} catch (\Exception $e) {
			return 'exception: ' . $e->getMessage();
		} finally {
			foreach ($locked as $path) {
				$storage->releaseLock($path, ILockingProvider::LOCK_EXCLUSIVE, $this->lockingProvider);
			}
		}
	}
}
